// The status snapshot that the bridge makes and the settings page,
// /status.json and the tray show, with its JSON form.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace ambrel {

// One row of the status: a running feed, as the publisher reports it.
struct FeedStatus {
  std::string Label;
  std::string Room;
  bool Live = false;
  std::string Error;  // the last failure's message, or ""
  int64_t DanteChannel = 0;  // "channel": the plan's channel
  // RMS and peak level in dBFS (at least -100) of the stretch of audio the
  // meter measured last (it measures one a second), while live and once known.
  std::optional<double> Level;
  std::optional<double> Peak;
  // How long a silent feed has been quiet, in whole seconds (at least the
  // silence limit); 0 while it has sound or is not yet silent.
  int64_t SilentSeconds = 0;
  int64_t Listeners = 0;  // phones in the feed's room now; 0 when not live
};

// The status snapshot shown by the settings page, /status.json and the tray.
struct Status {
  std::string Version;
  std::string Orbel;
  bool Paired = false;
  std::string Church;
  std::string Device;
  int64_t Channels = 0;
  std::string DeviceError;
  bool ServerRunning = false;
  std::string ServerURL;
  std::string ServerError;
  // While the media server runs: what keeps phones from it (in the user's
  // words; "" when nothing does), whether the page's button can mend that,
  // and the address a phone opens to see that it reaches the server
  // ("http://<LAN address>:7880/"). Not in the JSON.
  std::string FirewallText;
  bool FirewallFix = false;
  std::string PhoneCheckURL;
  std::string LastHeartbeat;  // "9:05:07 PM", or "" before the first success
  std::string LastError;
  std::vector<FeedStatus> Feeds;  // the publisher's rows; [] when none runs
};

// The status document: compact JSON in member order, empty optional members
// ("deviceError", "serverError", "lastHeartbeat", "lastError", a feed's
// "error") left out, "feeds" never null, each feed ending with "listeners",
// followed by a newline. A feed's "level" and "peak" are whole dBFS, null
// when not known.
std::string statusJSON(const Status& s);
// A local time on the 12-hour clock, "9:05:07 PM"; noon and midnight are 12.
std::string clock12(const std::tm& local);

}  // namespace ambrel
