/*
 * Runs the media server's supervisor against shell scripts that stand in for livekit-server, so
 * real child processes are started, killed and waited for. The fixture replaces the tool lookup
 * and the LAN address, and each script start leaves a line in a file that the tests count and
 * read. Some tests call runOnce directly and look at the status it leaves; others put Run on its
 * own thread and poll with eventually. Such a thread uses the supervisor and the store, so stop
 * must join it before they go away.
 */
#include "mediaserver/livekit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "testing/support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& p) {
  // A file that doesn't exist yet reads as "", so starts() is simply empty before the first start.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline adds no empty line: "a\nb\n" gives two entries, so the count equals the number
  // of starts.
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// Gives each test a fresh data directory, a store and supervisors whose surroundings it controls.
// The supervisors stay in owned until the test ends, since the thread holds a plain reference to
// one. tmp is declared first because root and data are built from it, and it is destroyed last.
class LiveKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::OpenStore(data.string());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store = std::move(opened.value());
  }
  void TearDown() override { stop(); }

  // A stand-in for livekit-server: records each start (its pid and
  // arguments) in the file "starts", then runs body.
  std::string fakeServer(const std::string& body) {
    fs::path p = root / "fake-server";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is run. A later call overwrites the same file, which lets a loop give each case its own
    // body. In the script, $$ is the shell's pid, and >> keeps the lines of earlier starts.
    std::ofstream(p) << "#!/bin/sh\necho \"$$ $*\" >> '" << (root / "starts").string() << "'\n"
                     << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  std::vector<std::string> starts() { return lines(readAll(root / "starts")); }

  // A supervisor for dir whose tool lookup finds tool and whose LAN address
  // is whatever *address holds.
  LiveKit* supervisor(const std::string& tool, std::string dir = "") {
    owned.push_back(std::make_unique<LiveKit>(dir.empty() ? data.string() : dir));
    LiveKit* lk = owned.back().get();
    lk->restartDelay = 100ms;  // the real pause: RestartsAboutThreeSecondsAfterAStop
    lk->findTool = [tool](const std::string& name) {
      return name == "livekit-server" ? tool : std::string();
    };
    // The supervisor's thread and its address watcher call this while the test changes the
    // address, hence the lock.
    lk->lanIP = [this] {
      std::lock_guard<std::mutex> lock(addressMu);
      return address;
    };
    return lk;
  }
  void setAddress(const std::string& a) {
    std::lock_guard<std::mutex> lock(addressMu);
    address = a;
  }

  // Runs lk->Run on a task of its own until stop() or the end of the test.
  void start(LiveKit& lk) {
    // Stop an earlier run before calling this again: assigning to a std::thread that is still
    // joinable ends the program.
    auto [c, cancel] = Context::withCancel(Context::background());
    runCtx = c;
    stopRun = cancel;
    runTask = std::thread([&lk, c = c, this] { lk.Run(c, *store); });
  }
  void stop() {
    // Cancel comes before the join, because Run returns only once its context has ended. A second
    // call finds nothing to join, so a test may stop early and TearDown still calls this.
    if (stopRun) {
      stopRun();
    }
    if (runTask.joinable()) {
      runTask.join();
    }
  }
  ScopedTempDir tmp{"ambrel-livekit"};
  const fs::path root = tmp.path(), data = root / "data";
  std::unique_ptr<Store> store;
  std::vector<std::unique_ptr<LiveKit>> owned;
  std::mutex addressMu;
  std::string address = "192.168.1.20";
  ContextPtr runCtx;
  CancelFn stopRun;
  std::thread runTask;
};

TEST_F(LiveKitTest, ConfigFileIsThirteenExactLines) {
  const std::string key = "R42abcdefghijkl";
  const std::string secret = "0123456789abcdefghijklmnopqrstuvwxyzABC-_XY";
  ASSERT_EQ(secret.size(), 43u);
  // The ports are written out here instead of using the constants, so a changed constant fails the
  // test too.
  EXPECT_EQ(LiveKit::configText("192.168.1.20", key, secret),
            "port: 7880\n"
            "rtc:\n"
            "  tcp_port: 7881\n"
            "  udp_port: 7882\n"
            "  use_external_ip: false\n"
            "  node_ip: \"192.168.1.20\"\n"
            "keys:\n"
            "  R42abcdefghijkl: 0123456789abcdefghijklmnopqrstuvwxyzABC-_XY\n"
            "room:\n"
            "  empty_timeout: 300\n"
            "  departure_timeout: 20\n"
            "logging:\n"
            "  level: warn\n");
}

TEST_F(LiveKitTest, WritesTheConfigAndPassesItsPath) {
  auto lk = supervisor(fakeServer("exit 0"));
  Config cfg = store->Get();
  // Called without Run, this makes exactly one start and returns after the script has ended, so
  // the files can be read without polling.
  lk->runOnce(Context::background(), fakeServer("exit 0"), "10.0.0.7", cfg);

  fs::path yaml = data / "livekit.yaml";
  EXPECT_EQ(readAll(yaml), LiveKit::configText("10.0.0.7", cfg.APIKey, cfg.APISecret));
  // Index 7 is the eighth line, the one below "keys:".
  EXPECT_EQ(lines(readAll(yaml))[7], "  " + cfg.APIKey + ": " + cfg.APISecret);
  struct stat st {};
  ASSERT_EQ(stat(yaml.c_str(), &st), 0);
  // The file holds the API secret, so only its owner may read or write it. The mask drops the file
  // type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].find(" --config " + yaml.string()), std::string::npos) << s[0];
}

TEST_F(LiveKitTest, HowTheServerEndedDecidesTheText) {
  struct Case {
    const char* body;
    const char* want;
  };
  // A failure status supplies the text by itself; after exit code 0 the last line on standard
  // error does, and with no such line the text stays empty.
  const Case cases[] = {
      {"exit 1", "The audio server stopped: exit status 1"},
      {"exit 3", "The audio server stopped: exit status 3"},
      {"kill -9 $$", "The audio server stopped: signal: killed"},
      {"exit 0", ""},
      // What the server does when another program holds its UDP port.
      {"echo 'listen udp 10.0.0.2:7882: bind: address already in use' >&2; exit 0",
       "The audio server couldn't start: another program uses one of its ports (listen udp "
       "10.0.0.2:7882: bind: address already in use)"},
      {"echo 'could not parse config' >&2; exit 0",
       "The audio server stopped: could not parse config"},
  };
  for (const Case& c : cases) {
    auto lk = supervisor("");
    EXPECT_EQ(lk->URL(), "");
    lk->runOnce(Context::background(), fakeServer(c.body), "192.168.1.20", store->Get());
    auto st = lk->Status();
    EXPECT_FALSE(st.running) << c.body;
    // The address is recorded once the child and its watchers have started, and setStatus leaves
    // it alone, so it outlives even a server that fails at once.
    EXPECT_EQ(st.address, "192.168.1.20") << c.body;
    EXPECT_EQ(st.text, c.want) << c.body;
    EXPECT_EQ(lk->URL(), "ws://192.168.1.20:7880") << c.body;
  }
}

TEST_F(LiveKitTest, ReportsWhyNoAttemptCouldBeMade) {
  struct Case {
    bool tool;
    const char* address;
    const char* want;
  };
  // With both the tool and the address missing, the tool is reported, because Run tests it first.
  const Case cases[] = {
      {false, "", "The audio server (livekit-server) is missing: reinstall the app."},
      {false, "192.168.1.20", "The audio server (livekit-server) is missing: reinstall the app."},
      {true, "", "This computer isn't on a network."},
  };
  for (const Case& c : cases) {
    setAddress(c.address);
    auto lk = supervisor(c.tool ? fakeServer("exit 0") : "");
    start(*lk);
    EXPECT_TRUE(eventually([&] { return lk->Status().text == c.want; })) << c.want;
    // Joining the thread first means the status below can't change any more; ending Run adds no
    // text of its own.
    stop();
    auto st = lk->Status();
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.text, c.want);
    EXPECT_EQ(lk->URL(), "");
  }
  EXPECT_TRUE(starts().empty());
}

TEST_F(LiveKitTest, AConfigThatCantBeWrittenStartsNothing) {
  // A directory inside a regular file can't exist, whoever we run as.
  fs::path blocked = root / "file";
  std::ofstream(blocked) << "x";
  auto lk = supervisor(fakeServer("exit 0"), (blocked / "data").string());
  start(*lk);
  // The text is empty until the first attempt fails, so any text at all means that the attempt is
  // over.
  EXPECT_TRUE(eventually([&] { return !lk->Status().text.empty(); }));
  auto st = lk->Status();
  EXPECT_FALSE(st.running);
  EXPECT_NE(st.text.find("livekit.yaml"), std::string::npos) << st.text;
  stop();
  EXPECT_TRUE(starts().empty());
}

TEST_F(LiveKitTest, AToolThatCantBeStartedIsReported) {
  fs::path notExecutable = root / "livekit-server";
  // A newly written file has no execute permission, so it exists but can't be run.
  std::ofstream(notExecutable) << "not a program";
  auto lk = supervisor(notExecutable.string());
  lk->runOnce(Context::background(), notExecutable.string(), "192.168.1.20", store->Get());
  auto st = lk->Status();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.text.rfind("The audio server couldn't start: ", 0), 0u) << st.text;
  // The system's reason must follow the fixed beginning, not just the beginning alone.
  EXPECT_GT(st.text.size(), std::string("The audio server couldn't start: ").size());
  // runOnce returned before it recorded an address, so there is no URL to offer.
  EXPECT_EQ(lk->URL(), "");
}

TEST_F(LiveKitTest, RestartsAboutThreeSecondsAfterAStop) {
  // Checks the default on an untouched object, since supervisor() shortens the pause.
  EXPECT_EQ(LiveKit(data.string()).restartDelay, 3s);
  for (const char* body : {"exit 1", "exit 0"}) {
    // The second round must count from zero again.
    fs::remove(root / "starts");
    auto lk = supervisor(fakeServer(std::string("sleep 0.2; ") + body));
    lk->restartDelay = 300ms;
    start(*lk);
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; })) << body;
    ASSERT_TRUE(eventually([&] { return !lk->Status().running; })) << body;
    auto stopped = Clock::now();
    ASSERT_TRUE(eventually([&] { return starts().size() == 2; })) << body;
    auto gap = Clock::now() - stopped;
    // The bound is below the 300 ms pause because polling notices the stop a little late, which
    // makes the measured gap shorter than the real one.
    EXPECT_GE(gap, 200ms) << body;
    stop();
  }
}

TEST_F(LiveKitTest, StoppingKillsTheServerAtOnce) {
  // With exec, sleep takes over the shell's process and pid. Killing the recorded pid therefore
  // ends the sleep itself and leaves no child behind.
  auto lk = supervisor(fakeServer("exec sleep 60"));
  lk->restartDelay = 60s;  // a wait after the kill would show
  start(*lk);
  // Both conditions are needed: the supervisor sets running and the script writes its line, in no
  // fixed order.
  ASSERT_TRUE(eventually([&] { return lk->Status().running && starts().size() == 1; }));
  auto s = starts();
  // stoi stops at the first space, so a line such as "4711 --config ..." gives 4711.
  pid_t pid = std::stoi(s[0]);
  // Signal 0 sends nothing and only tells whether the process exists.
  ASSERT_EQ(kill(pid, 0), 0);

  auto t0 = Clock::now();
  stop();
  // Generous for a slow machine, yet well below the 60 seconds that waiting for either the script
  // or the restart pause would take.
  EXPECT_LT(Clock::now() - t0, 30s);
  // A killed child that nobody has waited for would still be found here, so the failure also
  // proves that the supervisor collected it.
  EXPECT_NE(kill(pid, 0), 0);  // killed and reaped
  auto st = lk->Status();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.text, "");
  EXPECT_EQ(lk->URL(), "ws://192.168.1.20:7880");
}

TEST_F(LiveKitTest, RestartsWithTheNewAddressWhenItChanges) {
  auto lk = supervisor(fakeServer("exec sleep 60"));
  lk->watchPeriod = 100ms;
  start(*lk);
  ASSERT_TRUE(eventually([&] { return lk->Status().running && starts().size() == 1; }));
  EXPECT_EQ(lk->URL(), "ws://192.168.1.20:7880");

  // Losing the network for a while changes nothing.
  setAddress("");
  // Long enough for several looks at the empty address with a period of 100 ms.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(lk->Status().running);
  EXPECT_EQ(starts().size(), 1u);

  setAddress("192.168.1.35");
  // The watcher's cancel kills the child, and the restart pause of 100 ms leaves a gap in which
  // the stopped state can be seen.
  ASSERT_TRUE(eventually([&] { return !lk->Status().running; }));
  auto st = lk->Status();
  // The child died from a signal, but runCtx had ended by then, so runOnce doesn't report it as a
  // failure.
  EXPECT_EQ(st.text, "");
  EXPECT_EQ(lk->URL(), "ws://192.168.1.20:7880");  // until the new start succeeds
  pid_t first = std::stoi(starts()[0]);
  EXPECT_NE(kill(first, 0), 0);

  ASSERT_TRUE(eventually([&] { return lk->Status().running && starts().size() == 2; }));
  EXPECT_EQ(lk->URL(), "ws://192.168.1.35:7880");
  EXPECT_NE(readAll(data / "livekit.yaml").find("  node_ip: \"192.168.1.35\"\n"),
            std::string::npos);
  stop();
}

TEST_F(LiveKitTest, JoiningANetworkStartsTheServer) {
  setAddress("");
  auto lk = supervisor(fakeServer("exec sleep 60"));
  start(*lk);
  ASSERT_TRUE(eventually([&] { return lk->Status().text == "This computer isn't on a network."; }));
  // No address watcher exists without a running child. It is Run's own loop that looks again after
  // each pause and finds the new address.
  setAddress("10.0.0.5");
  ASSERT_TRUE(eventually([&] { return lk->Status().running; }));
  EXPECT_EQ(lk->URL(), "ws://10.0.0.5:7880");
  EXPECT_NE(readAll(data / "livekit.yaml").find("\"10.0.0.5\""), std::string::npos);
  stop();
}

// A firewall that records what it is asked and answers as told; its fix
// clears the answer.
class RecordingFirewall : public Firewall {
 public:
  // Called from the watcher's task and, through allowPhones, from the test's thread, so the lock
  // guards every member.
  FirewallFinding check(const std::string& address, const std::string& server) override
      EXCLUDES(mu) {
    MutexLock lock(mu);
    asked.emplace_back(address, server);
    return answer;
  }
  Error allowPhones() override EXCLUDES(mu) {
    MutexLock lock(mu);
    ++fixes;
    answer = {};
    return Error();
  }

  Mutex mu;
  FirewallFinding answer GUARDED_BY(mu);
  std::vector<std::pair<std::string, std::string>> asked GUARDED_BY(mu);
  int fixes GUARDED_BY(mu) = 0;
};

// The log's lines while it lives, without their date and time.
class LogLines : public LogCopy {
 public:
  LogLines() { setLogCopy(this); }
  // Unregisters before the members are destroyed, so that the log keeps no pointer to a dead
  // object.
  ~LogLines() override { setLogCopy(nullptr); }
  Error append(std::string_view line) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // Skips the first 20 characters and drops the last one: of a 25-character line, 4 remain. A
    // line shorter than 20 characters would make substr throw.
    lines_.emplace_back(line.substr(20, line.size() - 21));
    return Error();
  }
  int count(const std::string& text) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // Counts whole lines that equal text; a line that merely contains it doesn't count.
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), text));
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

TEST_F(LiveKitTest, AsksTheFirewallWhileRunningAndLogsEachChangeOnce) {
  RecordingFirewall fw;
  {
    MutexLock lock(fw.mu);
    fw.answer = {FirewallFinding::Kind::Blocked};
  }
  const std::string tool = fakeServer("exec sleep 60");
  auto lk = supervisor(tool);
  EXPECT_EQ(lk->checkFirewall(), FirewallFinding{});  // nothing to ask about yet
  // Set before start, because the supervisor's thread reads these fields without a lock.
  lk->firewall = &fw;
  lk->firewallPeriod = 50ms;
  LogLines log;
  start(*lk);
  ASSERT_TRUE(eventually(
      [&] { return lk->Status().firewall.kind == FirewallFinding::Kind::Blocked; }));
  // Asked again and again with the same answer: told once.
  ASSERT_TRUE(eventually([&] {
    MutexLock lock(fw.mu);
    return fw.asked.size() >= 4;
  }));
  // One line for at least four equal answers: recordFirewall logs only when the finding differs
  // from the one before.
  EXPECT_EQ(log.count("Windows Firewall blocks the audio server, so phones can't connect."), 1);
  {
    MutexLock lock(fw.mu);
    EXPECT_EQ(fw.asked[0], std::make_pair(std::string("192.168.1.20"), tool));
  }

  // The fix empties the answer, and allowPhones then asks again on this same thread, so the status
  // can be checked without polling.
  Error err = lk->allowPhones();
  EXPECT_TRUE(err.ok()) << err.message();
  // The fix is followed by a fresh answer at once.
  EXPECT_EQ(lk->Status().firewall, FirewallFinding{});
  // Leaves time for about four more questions, so a message repeated for the same answer would
  // show in the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.count("Windows no longer keeps phones away from the audio server"), 1);
  // Must come before the end of the test body: the supervisor doesn't own fw, and its watcher
  // would go on asking it.
  stop();
  MutexLock lock(fw.mu);
  EXPECT_EQ(fw.fixes, 1);
}

TEST_F(LiveKitTest, WithoutAFirewallNothingIsAskedOrChanged) {
  auto lk = supervisor(fakeServer("exec sleep 60"));
  start(*lk);
  // Once running, an address is recorded, so the empty finding below can only come from the
  // missing firewall.
  ASSERT_TRUE(eventually([&] { return lk->Status().running; }));
  EXPECT_EQ(lk->checkFirewall(), FirewallFinding{});
  EXPECT_FALSE(lk->allowPhones().ok());
  stop();
}

}  // namespace
}  // namespace ambrel
