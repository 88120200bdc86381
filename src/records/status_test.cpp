// The status snapshot as JSON and the 12-hour clock of its times.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "records/status.h"

namespace ambrel {
namespace {

// Only the time of day is set; the date fields stay zero, so the result is no real calendar day
// and suits only code that reads hour, minute and second.
std::tm at(int hour, int min, int sec) {
  std::tm t{};
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

// The cases stand on both sides of each point where the hour or the suffix changes: hour 0 reads
// 12 AM, hour 12 reads 12 PM and hour 13 starts again at 1 PM. The hour has no leading zero, while
// minutes and seconds have two digits.
TEST(Clock12, HoursRunFromOneToTwelve) {
  struct Case {
    std::tm time;
    const char* want;
  } cases[] = {
      {at(0, 0, 0), "12:00:00 AM"},  {at(0, 59, 59), "12:59:59 AM"},
      {at(9, 5, 7), "9:05:07 AM"},   {at(11, 59, 59), "11:59:59 AM"},
      {at(12, 0, 0), "12:00:00 PM"}, {at(13, 0, 9), "1:00:09 PM"},
      {at(21, 5, 7), "9:05:07 PM"},  {at(23, 59, 59), "11:59:59 PM"},
  };
  for (const Case& c : cases) EXPECT_EQ(clock12(c.time), c.want);
}

// The whole text is compared, so member order, escapes and the final newline all count. Empty
// error texts and an empty lastHeartbeat drop out, but church, device and serverUrl stay as "".
TEST(StatusJSON, MembersInOrderWithEmptyOptionalOnesLeftOut) {
  Status bare;
  bare.Version = "1.0.1";
  bare.Orbel = "https://orbel.app";

  Status full = bare;
  full.Paired = true;
  full.Church = "St <Mary> & All";
  full.Device = "Dante Virtual Soundcard";
  full.Channels = 64;
  full.DeviceError = "couldn't read";
  full.ServerRunning = true;
  full.ServerURL = "ws://192.168.1.5:7880";
  full.ServerError = "stopped";
  full.LastHeartbeat = "9:05:07 PM";
  full.LastError = "Can't reach Orbel: Orbel said 502";
  // Levels are written as whole numbers, halves away from zero: -23.4 gives -23, -20.5 gives -21
  // and -99.6 gives -100. Band isn't live, so its level and peak are null.
  full.Feeds = {{"Choir", "r1", true, "", 3, -23.4, -20.5, 0},
                {"Band", "r2", false, "EOF"},
                {"Organ", "r3", true, "", 5, -100.0, -99.6, 75}};
  full.Feeds[0].Listeners = 2;

  struct Case {
    const char* name;
    Status status;
    const char* want;
  } cases[] = {
      {"bare", bare,
       R"({"version":"1.0.1","orbel":"https://orbel.app","paired":false,"church":"",)"
       R"("device":"","channels":0,"serverRunning":false,"serverUrl":"","feeds":[]})"
       "\n"},
      {"full", full,
       R"({"version":"1.0.1","orbel":"https://orbel.app","paired":true,)"
       R"("church":"St \u003cMary\u003e \u0026 All","device":"Dante Virtual Soundcard",)"
       R"("channels":64,"deviceError":"couldn't read","serverRunning":true,)"
       R"("serverUrl":"ws://192.168.1.5:7880","serverError":"stopped",)"
       R"("lastHeartbeat":"9:05:07 PM","lastError":"Can't reach Orbel: Orbel said 502",)"
       R"("feeds":[{"label":"Choir","room":"r1","live":true,"level":-23,"peak":-21,)"
       R"("silentSeconds":0,"listeners":2,"channel":3},{"label":"Band","room":"r2","live":false,)"
       R"("error":"EOF","level":null,"peak":null,"silentSeconds":0,"listeners":0,"channel":0},)"
       R"({"label":"Organ","room":"r3","live":true,"level":-100,"peak":-100,)"
       R"("silentSeconds":75,"listeners":0,"channel":5}]})"
       "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(statusJSON(c.status), c.want) << c.name;
}

}  // namespace
}  // namespace ambrel
