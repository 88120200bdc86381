#include "capture/devices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/tools.h"
#include "testing/support.h"

namespace ambrel {
namespace {

using Names = std::vector<std::string>;

// These run the DirectShow stand-in in tests/fixtures in place of ffmpeg.
class DevicesWithFixture : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so PATH is set before the body runs.
  ScopedEnv path_{"PATH", fixturePath()};
};

TEST_F(DevicesWithFixture, ListsTheAudioInputsOnly) {
  auto names = AudioDevices(Context::background());
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(*names, (Names{"Dante Virtual Soundcard (x64)", "Microphone (Realtek Audio)",
                           "Line: Dante"}));
}

TEST_F(DevicesWithFixture, CountsTheChannels) {
  struct Case {
    std::string name;
    int want;
  };
  // A name holding ':' is probed by its alternative name: the stand-in, as
  // ffmpeg does, refuses such a name itself.
  const Case cases[] = {{"Dante Virtual Soundcard (x64)", 64},
                        {"Microphone (Realtek Audio)", 2},
                        {"Line: Dante", 2}};
  for (const Case& c : cases) {
    auto n = DeviceChannels(Context::background(), c.name);
    ASSERT_TRUE(n.ok()) << c.name << ": " << n.error().message();
    EXPECT_EQ(*n, c.want) << c.name;
  }
}

TEST_F(DevicesWithFixture, AnInputThatCantBeOpenedIsReported) {
  struct Case {
    std::string name;
    std::string want;
  };
  // The first three names hold no ':', so they reach the probe as they are and fail there. "Line:
  // Nope" fails earlier, in the listing lookup, but DeviceChannels replaces that error with its
  // own, so callers see one message for both. Quotes inside a name come out escaped in the
  // message.
  const Case cases[] = {
      {"Dante Virtual Soundcard", "couldn't read \"Dante Virtual Soundcard\": is it running?"},
      {"Integrated Camera", "couldn't read \"Integrated Camera\": is it running?"},
      {"Mic \"Front\"", "couldn't read \"Mic \\\"Front\\\"\": is it running?"},
      {"Line: Nope", "couldn't read \"Line: Nope\": is it running?"},
  };
  for (const Case& c : cases) {
    auto n = DeviceChannels(Context::background(), c.name);
    ASSERT_FALSE(n.ok()) << c.name;
    EXPECT_EQ(n.error().message(), c.want);
  }
}

TEST_F(DevicesWithFixture, AnEndedContextGivesNothing) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Ended before the call, so the listing yields no names, which AudioDevices reports as success
  // with an empty list. DeviceChannels has no such neutral value: no stream description means a
  // count of 0, and that becomes the error.
  cancel();
  auto names = AudioDevices(ctx);
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty());
  auto n = DeviceChannels(ctx, "Microphone (Realtek Audio)");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "couldn't read \"Microphone (Realtek Audio)\": is it running?");
}

// An ffmpeg that lists one input slowly and notes each run, and each run
// that began while another was going on.
class DevicesWithSlowListing : public ::testing::Test {
 protected:
  // mkdir either creates the directory or fails in one step, so it serves as the test for another
  // run in progress. The run is noted before the sleep, letting a test see that a listing has
  // begun while it is still going on. The cd puts the marker files beside the script, and the
  // device line goes to standard error, where the listing is read from.
  void SetUp() override {
    const auto script = tmp_.path() / "ffmpeg";
    std::ofstream(script) << "#!/bin/sh\n"
                             "cd \"$(dirname \"$0\")\"\n"
                             "mkdir running 2>/dev/null || echo >>overlaps\n"
                             "echo >>runs\n"
                             "sleep 0.5\n"
                             "echo '[dshow @ 0] \"Mic\" (audio)' >&2\n"
                             "rmdir running\n";
    // A file made by ofstream has no execute permission, and the script can't be started without
    // it.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  // A file that was never created counts as 0 lines, which is how "overlaps" looks when no runs
  // overlapped. The script's bare echo writes empty lines, and getline counts those too.
  size_t lines(const char* name) const {
    std::ifstream in(tmp_.path() / name);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Must stay above path_: members are initialised in the order of declaration, and path_ reads
  // tmp_. The system directories follow it in PATH because the script needs mkdir, sleep and the
  // like.
  ScopedTempDir tmp_{"ambrel-devices"};
  ScopedEnv path_{"PATH", tmp_.str() + ":/usr/bin:/bin"};
};

TEST_F(DevicesWithSlowListing, CallersAtTheSameTimeShareOneListing) {
  constexpr int kCallers = 20;
  // Sized before the threads start, so each one writes its own element and no lock is needed; the
  // results are read after the joins.
  std::vector<Result<Names>> got(kCallers, Names{});
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; i++) {
    callers.emplace_back([&, i] { got[i] = AudioDevices(Context::background()); });
  }
  for (auto& t : callers) t.join();
  for (auto& names : got) {
    ASSERT_TRUE(names.ok()) << names.error().message();
    EXPECT_EQ(*names, Names{"Mic"});
  }
  EXPECT_EQ(lines("overlaps"), 0u) << "two listings ran at once";
  // Not asserted to be 1: a thread that starts late, after a listing has ended, rightly begins
  // another. Fewer runs than callers is enough to show sharing.
  const size_t runs = lines("runs");
  EXPECT_LT(runs, size_t(kCallers));

  // Nothing is kept: a later caller lists again.
  auto again = AudioDevices(Context::background());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, Names{"Mic"});
  EXPECT_EQ(lines("runs"), runs + 1);
}

TEST_F(DevicesWithSlowListing, ACallerThatLeavesCutsNoOneElseShort) {
  auto [leaving, leave] = Context::withCancel(Context::background());
  // The loop below waits until the script has noted its run, so this thread is certain to lead the
  // listing before the waiter arrives.
  std::thread first([&, ctx = leaving] { (void)AudioDevices(ctx); });
  while (lines("runs") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Result<Names> second = Names{};
  std::thread waiter([&] { second = AudioDevices(Context::background()); });
  // Gives the waiter time to join the listing, well inside the script's half second of sleep, so
  // that leave() ends the leader's context while someone else depends on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  leave();
  first.join();
  waiter.join();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, Names{"Mic"});
  EXPECT_EQ(lines("runs"), 2u) << "the waiter lists again once the first listing is cut short";
}

TEST(Devices, MissingFFmpegFailsAtOnce) {
  ScopedEnv path("PATH", "/nonexistent");
  // Checked first, since an ffmpeg found elsewhere would make the failures below meaningless.
  ASSERT_EQ(findTool("ffmpeg"), "");
  auto names = AudioDevices(Context::background());
  ASSERT_FALSE(names.ok());
  EXPECT_EQ(names.error().message(), "ffmpeg is missing: reinstall the app");
  auto n = DeviceChannels(Context::background(), "Microphone (Realtek Audio)");
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is(errFFmpegMissing));
}

}  // namespace
}  // namespace ambrel
