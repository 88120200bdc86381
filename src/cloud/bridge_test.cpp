// The bridge with a real store in a temporary directory, a stand-in Orbel on
// loopback and a stand-in livekit-server (a script that only waits), so the
// media server has an address without any real server running.
#include "cloud/bridge.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/system.h"
#include "testing/support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One request as the stand-in Orbel saw it.
struct Seen {
  std::string path, auth, body;
};

// One answer of the stand-in Orbel, given after delay.
struct Answer {
  // An answer with nothing set is also what a request gets once the queued answers have run out:
  // status 200, no feeds, no delay.
  int status = 200;
  std::string body = R"({"feeds":[]})";
  Clock::duration delay{0};
};

const char* const kPlanChoir =
    R"({"feeds":[{"feedId":"f1","danteChannel":2,"label":"Choir","room":"r1","token":"rt"}]})";

// SetUp builds a paired store and a bridge but runs neither the bridge's loop nor the media
// server. A test that needs a media-server address calls startMediaServer or runs bridge_->Run on
// a thread of its own; single steps go through the TEST_ methods.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stubServer_ = (dir_ / "livekit-server").string();
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it can be started. exec makes the sleep take over the shell's process, so ending the child's
    // pid ends the sleep too.
    std::ofstream(stubServer_) << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(stubServer_, fs::perms::owner_all);

    orbel_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        // The lock covers only the bookkeeping. Were it held through the delay below, seen() would
        // block until the answer went out, and no test could act while a request is still in
        // progress.
        MutexLock lock(mu_);
        seen_.push_back({req.path, req.get_header_value("Authorization"), req.body});
        if (!answers_.empty()) {
          a = answers_.front();
          answers_.pop_front();
        }
      }
      std::this_thread::sleep_for(a.delay);
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    port_ = orbel_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    orbelThread_ = std::thread([this] { orbel_.listen_after_bind(); });
    while (!orbel_.is_running()) std::this_thread::sleep_for(1ms);

    auto opened = Store::OpenStore(dir_.string());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened.value());
    store_->Update([this](Config& c) {
      c.Orbel = "http://127.0.0.1:" + std::to_string(port_);
      c.Token = "tok";
      c.Church = "St Mary";
    });
    bridge_ = Bridge::NewBridge(*store_, dir_.string());
    // Both hooks are set before anything runs the supervisor. The fixed LAN address makes the URL
    // in the reports predictable, so tests can compare it as text.
    bridge_->livekit().findTool = [this](const std::string&) { return stubServer_; };
    bridge_->livekit().lanIP = [] { return std::string("192.168.7.7"); };
  }

  void TearDown() override {
    cancel_();
    if (mediaServer_.joinable()) mediaServer_.join();
    bridge_->publisher().Apply(Context::background(), {});
    bridge_->publisher().Wait();
    orbel_.stop();
    orbelThread_.join();
  }

  // Runs the media-server supervisor alone, for tests of single steps.
  void startMediaServer() {
    mediaServer_ = std::thread([this] { bridge_->livekit().Run(ctx_, *store_); });
    ASSERT_TRUE(eventually([&] { return !bridge_->livekit().URL().empty(); }));
  }

  // Queues answers behind those still waiting. Each request takes one from the front whatever its
  // path, so a test lists them in the order its calls will arrive.
  void answer(const std::vector<Answer>& list) {
    MutexLock lock(mu_);
    answers_.insert(answers_.end(), list.begin(), list.end());
  }
  std::vector<Seen> seen() {
    MutexLock lock(mu_);
    return seen_;
  }
  std::vector<std::string> feedLabels() {
    std::vector<std::string> out;
    for (const auto& row : bridge_->publisher().Status()) out.push_back(row.Label);
    std::sort(out.begin(), out.end());
    return out;
  }

  ScopedTempDir tmp_{"ambrel-bridge"};
  // Takes its value from tmp_, so it must stay declared after it. Likewise bridge_ follows store_,
  // which it is given by reference, and so is destroyed first.
  const fs::path dir_ = tmp_.path();
  std::string stubServer_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Bridge> bridge_;
  ContextPtr ctx_;
  CancelFn cancel_;
  std::thread mediaServer_;

 private:
  httplib::Server orbel_;
  std::thread orbelThread_;
  int port_ = 0;
  Mutex mu_;
  std::deque<Answer> answers_ GUARDED_BY(mu_);
  std::vector<Seen> seen_ GUARDED_BY(mu_);
 public:
  BridgeTest() { std::tie(ctx_, cancel_) = Context::withCancel(Context::background()); }
};

TEST_F(BridgeTest, ReportListsAtMost128ChannelsAndKeepsTheCount) {
  startMediaServer();
  int count = 200;
  Error probeErr;
  bridge_->TEST_setChannelProbe([&](const ContextPtr&, const std::string& name) -> Result<int> {
    EXPECT_EQ(name, "Dante Virtual Soundcard");
    if (!probeErr.ok()) return probeErr;
    return count;
  });

  // No input chosen: an empty list, and nothing recorded.
  Report r = bridge_->TEST_report(ctx_);
  EXPECT_EQ(r.URL, "ws://192.168.7.7:7880");
  EXPECT_EQ(r.DeviceName, hostName());
  EXPECT_TRUE(r.Channels.empty());
  EXPECT_EQ(bridge_->Status().Channels, 0);

  store_->Update([](Config& c) { c.Device = "Dante Virtual Soundcard"; });
  r = bridge_->TEST_report(ctx_);
  // With 200 channels the report's list stops at number 128, while Status still gives 200.
  ASSERT_EQ(r.Channels.size(), 128u);
  EXPECT_EQ(r.Channels.front().N, 1);
  EXPECT_EQ(r.Channels.back().N, 128);
  EXPECT_EQ(r.Channels.back().Name, "");
  EXPECT_EQ(bridge_->Status().Channels, 200);

  probeErr = Error("couldn't read \"Dante Virtual Soundcard\": is it running?");
  r = bridge_->TEST_report(ctx_);
  EXPECT_TRUE(r.Channels.empty());
  Status s = bridge_->Status();
  EXPECT_EQ(s.Channels, 0);
  EXPECT_EQ(s.DeviceError, probeErr.message());

  // With the input unset again, the last outcome stays.
  store_->Update([](Config& c) { c.Device.clear(); });
  bridge_->TEST_report(ctx_);
  EXPECT_EQ(bridge_->Status().DeviceError, probeErr.message());
}

TEST_F(BridgeTest, UnpairedAHeartbeatReadsTheChosenInputsChannelsWhileUnknown) {
  store_->Update([](Config& c) {
    c.Token.clear();
    c.Church.clear();
  });
  std::vector<std::string> probed;
  Result<int> next = 8;
  bridge_->TEST_setChannelProbe([&](const ContextPtr&, const std::string& name) -> Result<int> {
    probed.push_back(name);
    return next;
  });
  struct Step {
    const char* what;
    std::string device;
    Result<int> probe;
    std::vector<std::string> probed;  // by this step's heartbeat
    int64_t channels;
    std::string deviceError;
  };
  const Error gone("couldn't read \"Gone\": is it running?");
  // The steps build on each other, since each heartbeat starts from the Status the one before
  // left. In the third the probe would give 16, but the count stays 8 because a known count isn't
  // read again. The fourth fails and leaves 0, which still counts as unknown, so the fifth probes
  // the same input once more, gets 2 and clears the error.
  const Step steps[] = {
      {"no input chosen", "", 8, {}, 0, ""},
      {"an input chosen", "Dante Virtual Soundcard", 8, {"Dante Virtual Soundcard"}, 8, ""},
      {"its count known", "Dante Virtual Soundcard", 16, {}, 8, ""},
      {"another input", "Gone", gone, {"Gone"}, 0, gone.message()},
      {"its count still unknown", "Gone", 2, {"Gone"}, 2, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    store_->Update([&](Config& c) { c.Device = s.device; });
    next = s.probe;
    probed.clear();
    bridge_->TEST_heartbeat(ctx_);
    EXPECT_EQ(probed, s.probed);
    const Status st = bridge_->Status();
    EXPECT_EQ(st.Channels, s.channels);
    EXPECT_EQ(st.DeviceError, s.deviceError);
  }
  EXPECT_TRUE(seen().empty());  // Orbel heard nothing
}

const char* const kForgotten = "Orbel no longer knows this bridge. Pair it again from Vadod setup.";

struct HeartbeatCase {
  const char* name;
  std::string token;               // before the first heartbeat
  std::vector<Answer> answers;     // one heartbeat per answer; one heartbeat when none
  std::vector<std::string> feeds;  // running afterwards
  bool paired;
  std::string lastError;
  // True as soon as one heartbeat in the case succeeded: Forgotten keeps it from its first answer,
  // though the second is a 401.
  bool heartbeatShown;
};

class HeartbeatTest : public BridgeTest, public ::testing::WithParamInterface<HeartbeatCase> {};

TEST_P(HeartbeatTest, Outcome) {
  const HeartbeatCase& c = GetParam();
  startMediaServer();
  store_->Update([&](Config& cfg) {
    cfg.Token = c.token;
    if (c.token.empty()) cfg.Church.clear();
  });
  // A feed from an earlier plan.
  bridge_->publisher().Apply(ctx_, {FeedPlan{"f0", 1, "Old", "r0", "t0", ""}});
  answer(c.answers);
  // Without answers one heartbeat still runs, and the request count below must then be 0: an
  // unpaired bridge sends nothing.
  for (size_t i = 0; i < std::max<size_t>(1, c.answers.size()); ++i) bridge_->TEST_heartbeat(ctx_);

  const auto requests = seen();
  ASSERT_EQ(requests.size(), c.answers.size());
  for (const Seen& req : requests) {
    EXPECT_EQ(req.path, "/account/api/comms/bridge/heartbeat");
    EXPECT_EQ(req.auth, "Bearer tok");
    EXPECT_NE(req.body.find(R"("url":"ws://192.168.7.7:7880")"), std::string::npos) << req.body;
  }
  EXPECT_EQ(feedLabels(), c.feeds);
  const Status s = bridge_->Status();
  EXPECT_EQ(s.Paired, c.paired);
  EXPECT_EQ(s.LastError, c.lastError);
  EXPECT_EQ(!s.LastHeartbeat.empty(), c.heartbeatShown);
  // Unpairing must take both members out of the saved file altogether; an empty string left under
  // either name would fail here.
  if (!c.paired) {
    EXPECT_EQ(s.Church, "");
    auto saved = readFile((dir_ / "comms.json").string());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->find("\"token\""), std::string::npos) << *saved;
    EXPECT_EQ(saved->find("\"church\""), std::string::npos) << *saved;
  }
}

// In OutageKeepsFeeds the 200 starts Choir, then the 502 has an empty body, so the client falls
// back to "Orbel said 502" and the plan stays. EmptyPlanStopsFeeds has them the other way round:
// Old outlives the 502, then the successful answer stops it and clears LastError.
INSTANTIATE_TEST_SUITE_P(
    Bridge, HeartbeatTest,
    ::testing::Values(
        HeartbeatCase{"Unpaired", "", {}, {}, false, "", false},
        HeartbeatCase{"PlanApplied", "tok", {{200, kPlanChoir}}, {"Choir"}, true, "", true},
        HeartbeatCase{"OutageKeepsFeeds",
                      "tok",
                      {{200, kPlanChoir}, {502, ""}},
                      {"Choir"},
                      true,
                      "Can't reach Orbel: Orbel said 502",
                      true},
        HeartbeatCase{"EmptyPlanStopsFeeds",
                      "tok",
                      {{502, ""}, {200, R"({"feeds":[]})"}},
                      {},
                      true,
                      "",
                      true},
        HeartbeatCase{
            "Forgotten", "tok", {{200, kPlanChoir}, {401, ""}}, {}, false, kForgotten, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The supervisor is not started here, so the bridge has no URL to report. The heartbeat is then
// skipped without counting as an error: LastError stays empty.
TEST_F(BridgeTest, WithoutAMediaServerAddressNothingIsSentAndFeedsAreKept) {
  bridge_->publisher().Apply(ctx_, {FeedPlan{"f0", 1, "Old", "r0", "t0", ""}});
  bridge_->TEST_heartbeat(ctx_);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(feedLabels(), std::vector<std::string>{"Old"});
  EXPECT_EQ(bridge_->Status().LastError, "");
}

TEST_F(BridgeTest, NudgesDuringAHeartbeatCostOneMore) {
  bridge_->firstHeartbeat = 50ms;
  // The request is recorded before the 300 ms delay begins, so the wait for one request ends while
  // that heartbeat is still unanswered, and all three nudges are meant to land inside it. They
  // merge into a single further heartbeat, and the 500 ms pause gives a surplus one time to show
  // up.
  answer({{200, R"({"feeds":[]})", 300ms}});
  std::thread loop([this] { bridge_->Run(ctx_); });
  ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
  for (int i = 0; i < 3; ++i) bridge_->Nudge();
  ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(seen().size(), 2u);
  cancel_();
  loop.join();
}

TEST_F(BridgeTest, CancelledWithinTwoSecondsSendsNothingAndAppliesNothing) {
  EXPECT_EQ(kFirstHeartbeat, 2s);
  EXPECT_EQ(bridge_->firstHeartbeat, kFirstHeartbeat);
  // The feed gets a context of its own. Under ctx_ it would be cancelled along with the loop, and
  // the test couldn't tell whether Run itself had left the feed alone.
  auto [feedCtx, stopFeeds] = Context::withCancel(Context::background());
  bridge_->publisher().Apply(feedCtx, {FeedPlan{"f0", 1, "Old", "r0", "t0", ""}});
  std::thread loop([this] { bridge_->Run(ctx_); });
  ASSERT_TRUE(eventually([&] { return bridge_->Status().ServerRunning; }));
  cancel_();
  loop.join();
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(feedLabels(), std::vector<std::string>{"Old"});
  EXPECT_FALSE(bridge_->Status().ServerRunning);
  stopFeeds();
}

// Counts the publisher's requests to stay awake.
class CountingAwake : public StayAwake {
 public:
  int taken = 0, dropped = 0;

 protected:
  Error hold() override {
    ++taken;
    return {};
  }
  void release() override { ++dropped; }
};

TEST_F(BridgeTest, ThePublisherIsMadeWithTheGivenOptions) {
  CountingAwake awake;
  Publisher::Options options;
  // These values differ from the defaults, so the checks can tell them from a bridge that ignored
  // its options; silence.below is left alone and must keep its default.
  options.retryDelay = 1h;
  options.silence.after = 7s;
  options.awake = &awake;
  auto bridge = Bridge::NewBridge(*store_, dir_.string(), options);
  Publisher& pub = bridge->publisher();
  EXPECT_EQ(pub.options().retryDelay, 1h);
  EXPECT_EQ(pub.options().silence.after, 7s);
  EXPECT_EQ(pub.options().silence.below, kSilenceBelow);
  // The stay-awake request given is the one held while feeds run.
  pub.Apply(ctx_, {FeedPlan{"f0", 1, "Old", "r0", "t0", ""}});
  EXPECT_EQ(awake.taken, 1);
  pub.Apply(Context::background(), {});
  pub.Wait();
  EXPECT_EQ(awake.dropped, 1);

  // Without options: the publisher's defaults, and no request.
  const Publisher::Options& plain = bridge_->publisher().options();
  EXPECT_EQ(plain.retryDelay, kFeedRetry);
  EXPECT_EQ(plain.silence.after, kSilenceAfter);
  EXPECT_EQ(plain.awake, nullptr);
}

TEST_F(BridgeTest, PairStoresTheTokenAndNudgesTheLoop) {
  store_->Update([](Config& c) {
    c.Token.clear();
    c.Church.clear();
  });
  // The one scripted answer is for the pairing call. The heartbeat after it finds the queue empty
  // and gets the default empty plan.
  answer({{200, R"({"token":"new-tok","bridgeId":"b1","church":"St Paul"})"}});
  std::thread loop([this] { bridge_->Run(ctx_); });
  ASSERT_TRUE(eventually([&] { return !bridge_->livekit().URL().empty(); }));

  EXPECT_EQ(bridge_->Pair(ctx_, "").message(), "Type the pairing code from Vadod setup.");
  ASSERT_TRUE(bridge_->Pair(ctx_, "ABC123").ok());
  const Status s = bridge_->Status();
  EXPECT_TRUE(s.Paired);
  EXPECT_EQ(s.Church, "St Paul");

  // Paired before the loop's first heartbeat: that heartbeat carries the new
  // token and answers the nudge too, so no second one follows before the tick.
  ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
  std::this_thread::sleep_for(500ms);
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/account/api/comms/bridge/pair");
  EXPECT_NE(requests[0].body.find(R"("code":"ABC123")"), std::string::npos) << requests[0].body;
  EXPECT_EQ(requests[1].auth, "Bearer new-tok");
  cancel_();
  loop.join();
}

TEST_F(BridgeTest, PairNeedsTheMediaServersAddress) {
  // The fixture's store is paired already, yet Pair still depends on the media server's URL,
  // because the request carries it.
  EXPECT_EQ(bridge_->Pair(ctx_, "ABC123").message(),
            "The audio server isn't running yet; try again in a moment.");
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace ambrel
