// What each part does when a task it needs can't get a thread: it reports
// why, leaves no child or descriptor behind, and goes on (or tries again).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/task_group.h"
#include "capture/capture.h"
#include "cloud/bridge.h"
#include "mediaserver/livekit.h"
#include "platform/process.h"
#include "publish/publisher.h"
#include "testing/support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The processes whose parent is this one, reaped or not.
int childCount() {
  int n = 0;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  while (dirent* e = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after its ")".
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7" the last ")" ends the name, so state reads S and ppid 7; stopping at the
    // first one would take "b)" for the state. A child that has ended but hasn't been waited for
    // still has its stat line, so it counts.
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) n++;
  }
  closedir(proc);
  return n;
}

class NoThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::OpenStore((tmp_.path() / "data").string());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened.value());
    // A stand-in for a long-running child (livekit-server, ffmpeg): records
    // its pid, then sleeps.
    server_ = (tmp_.path() / "sleeper").string();
    // Appending keeps the pid of each start, and exec lets the sleep keep the pid the shell wrote,
    // so sleepersGone can look up the real process.
    std::ofstream(server_) << "#!/bin/sh\necho $$ >> '" << (tmp_.path() / "pids").string()
                           << "'\nexec sleep 30\n";
    fs::permissions(server_, fs::perms::owner_all);
  }
  // Spawn failures are switched on outside the fixture, so they are turned off here even when the
  // test body ends early; a leftover could hit a later test in the same program.
  void TearDown() override { TEST_failSpawns(0); }

  // Every child this stand-in has been started as has ended.
  bool sleepersGone() {
    // No pids file means nothing was started, which counts as gone. Signal 0 sends nothing and
    // only asks whether the pid exists; a killed child that hasn't been waited for still exists,
    // so true also means the children were reaped.
    std::ifstream in(tmp_.path() / "pids");
    for (pid_t pid; in >> pid;) {
      if (kill(pid, 0) == 0) return false;
    }
    return true;
  }

  ScopedTempDir tmp_{"ambrel-no-thread"};
  std::unique_ptr<Store> store_;
  std::string server_;
};

TEST_F(NoThreadTest, EachPartThatCantStartATaskReportsItAndCarriesOn) {
  struct Case {
    const char* part;
    const char* task;  // the name of the task that gets no thread
    std::function<void()> check;
  };
  const Case cases[] = {
      {"a feed shows why and starts with the next plan", "feed ",
       [&] {
         std::atomic<int> attempts{0};
         Publisher::Options options;
         // Far longer than the test is meant to wait, so the later start can only come from the
         // second Apply and not from the feed's own retry.
         options.retryDelay = 10min;
         Publisher pub(options);
         pub.ServerURL = [] { return "ws://127.0.0.1:" + std::to_string(freeTcpPort()); };
         pub.Device = [&] {
           attempts++;
           return std::string("Dante Virtual Soundcard");
         };
         FeedPlan main;
         main.Room = "r1";
         main.Label = "Main";
         main.DanteChannel = 1;
         main.Token = "tok-1";
         testing::internal::CaptureStderr();
         pub.Apply(Context::background(), {main});
         const std::vector<FeedStatus> rows = pub.Status();
         // Only one spawn was set to fail, so the same plan applied again gets its thread. rows
         // was copied before this and still holds the failure.
         pub.Apply(Context::background(), {main});
         const bool attempted = eventually([&] { return attempts > 0; });
         const std::vector<FeedStatus> later = pub.Status();
         pub.Apply(Context::background(), {});
         pub.Wait();
         const std::string log = testing::internal::GetCapturedStderr();

         // The checks come after the feeds have ended and stderr is restored, since a failed
         // ASSERT returns from this lambda and would skip both.
         ASSERT_EQ(rows.size(), 1u);
         EXPECT_FALSE(rows[0].Live);
         EXPECT_EQ(rows[0].Error, "couldn't start feed Main: no thread for this test");
         EXPECT_NE(log.find("feed Main: couldn't start feed Main: no thread for this test"),
                   std::string::npos)
             << log;
         // The next Apply started the feed's task, which made an attempt.
         EXPECT_TRUE(attempted);
         ASSERT_EQ(later.size(), 1u);
         EXPECT_EQ(later[0].Room, "r1");
       }},
      {"the media server stops its child, says why and waits to try again", "address watch",
       [&] {
         LiveKit lk((tmp_.path() / "data").string());
         lk.findTool = [&](const std::string&) { return server_; };
         lk.lanIP = [] { return std::string("127.0.0.1"); };
         lk.restartDelay = 10min;  // the loop goes on: it waits for its next attempt
         auto [ctx, cancel] = Context::withCancel(Context::background());
         std::thread run([&, ctx = ctx] { lk.Run(ctx, *store_); });
         const std::string want =
             "The audio server couldn't start: couldn't start address watch: no thread for this "
             "test";
         EXPECT_TRUE(eventually([&] { return lk.Status().text == want; })) << lk.Status().text;
         EXPECT_FALSE(lk.Status().running);
         EXPECT_EQ(lk.URL(), "");
         EXPECT_TRUE(eventually([&] { return sleepersGone(); }));
         cancel();
         run.join();
       }},
      {"the bridge shows the media server's task missing and starts it at the next wake-up",
       "audio server task",
       [&] {
         auto bridge = Bridge::NewBridge(*store_, (tmp_.path() / "data").string());
         // With no tool to be found, the task's own complaint differs from the one about its
         // thread, so the second message proves the task did run.
         bridge->livekit().findTool = [](const std::string&) { return std::string(); };
         bridge->firstHeartbeat = 0s;
         auto [ctx, cancel] = Context::withCancel(Context::background());
         std::thread run([&, ctx = ctx] { bridge->Run(ctx); });
         EXPECT_TRUE(eventually([&] {
           return bridge->Status().ServerError ==
                  "The audio server couldn't start: couldn't start audio server task: no thread "
                  "for this test";
         }));
         // A wake-up that comes before the first heartbeat is answered by it:
         // wake the loop until the task has started.
         EXPECT_TRUE(eventually([&] {
           bridge->Nudge();
           return bridge->Status().ServerError ==
                  "The audio server (livekit-server) is missing: reinstall the app.";
         }));
         cancel();
         run.join();
       }},
      {"a child whose error reader can't start is killed and its pipes closed",
       "standard error reader",
       [&] {
         // Taken before the start, so that equal counts afterwards show that the pipes for both
         // output streams were closed on the failing path.
         const int descriptors = descriptorCount();
         ProcessSpec spec;
         spec.path = server_;
         spec.captureStderr = true;
         spec.pipeStdout = true;
         auto started = Process::NewProcess(spec);
         ASSERT_FALSE(started.ok());
         EXPECT_EQ(started.error().message(),
                   "couldn't start standard error reader: no thread for this test");
         EXPECT_EQ(descriptorCount(), descriptors);
         // No waiting here: the child must be both killed and reaped before NewProcess returns.
         EXPECT_EQ(childCount(), 0);
       }},
      {"a capture without its watch ends ffmpeg and fails", "capture watch",
       [&] {
         // The sleeper plays ffmpeg and would run for 30 seconds; without its watch the call has
         // to end it before returning.
         Error err = captureWith(Context::background(), server_, {},
                                 [](OpusPacket) { return Error(); });
         EXPECT_EQ(err.message(), "couldn't start capture watch: no thread for this test");
         EXPECT_EQ(childCount(), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    // One spawn, of the task named here, is set to fail in each case, which lets the same case go
    // on to show recovery. The reset afterwards drops a failure that was not used, and the checks
    // that follow catch a process left over before the next case starts.
    TEST_failSpawns(1, c.task);
    c.check();
    TEST_failSpawns(0);
    EXPECT_EQ(childCount(), 0);
    EXPECT_TRUE(sleepersGone());
  }
}

}  // namespace
}  // namespace ambrel
