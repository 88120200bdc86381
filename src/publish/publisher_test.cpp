// The publisher against a stand-in media server on loopback that refuses
// every join (and records the token it was offered).
#include "publish/publisher.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "testing/support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

FeedPlan feed(const std::string& room, const std::string& label, const std::string& token) {
  FeedPlan f;
  f.FeedID = "f-" + room;
  f.DanteChannel = 3;
  f.Label = label;
  f.Room = room;
  f.Token = token;
  return f;
}

// Records what the publisher asks of it; refuses every take while refusal
// is set.
class FakeAwake : public StayAwake {
 public:
  std::string refusal;
  std::vector<std::string> calls;

 protected:
  Error hold() override {
    calls.push_back("take");
    return refusal.empty() ? Error() : Error(refusal);
  }
  void release() override { calls.push_back("drop"); }
};

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        MutexLock lock(mu_);
        tokens_.push_back(req.get_header_value("Authorization"));
      }
      res.status = 401;
      res.set_content("no such room", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);

    Publisher::Options options;
    options.retryDelay = 200ms;
    make(options);
  }

  // (Re)makes the publisher with options, wired to the stand-in server; before
  // any Apply of the test.
  void make(const Publisher::Options& options) {
    pub_ = std::make_unique<Publisher>(options);
    pub_->ServerURL = [this] { return "ws://127.0.0.1:" + std::to_string(port_); };
    pub_->Device = [this] {
      ++deviceCalls_;
      MutexLock lock(mu_);
      return device_;
    };
    pub_->Capture = [](const ContextPtr&, const std::string&, int, const OpusCallback&) {
      return Error("the capture was not expected to run");
    };
  }
  // The options of SetUp with another retry delay.
  void makeWithRetry(Clock::duration retryDelay) {
    Publisher::Options options = pub_->options();
    options.retryDelay = retryDelay;
    make(options);
  }

  void TearDown() override {
    pub_->Apply(Context::background(), {});
    pub_->Wait();
    server_.stop();
    thread_.join();
  }

  std::vector<std::string> tokens() {
    MutexLock lock(mu_);
    return tokens_;
  }
  size_t tokenCount() { return tokens().size(); }

  FakeAwake awake_;  // before pub_, which may point at it
  std::unique_ptr<Publisher> pub_;
  std::string device_ GUARDED_BY(mu_) = "Dante Virtual Soundcard";
  std::atomic<int> deviceCalls_{0};

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  Mutex mu_;
  std::vector<std::string> tokens_ GUARDED_BY(mu_);
};

TEST_F(PublisherTest, StatusIsEmptyBeforeTheFirstApply) {
  EXPECT_TRUE(pub_->Status().empty());
}

TEST_F(PublisherTest, ARefusedJoinIsShownLoggedAndRetried) {
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  pub_->Apply(Context::background(), {feed("r1", "Choir", "tok-1")});
  ASSERT_TRUE(eventually([&] { return tokenCount() >= 3; }));
  // Two pauses at least lie between the first and the third attempt.
  EXPECT_GE(Clock::now() - start, 2 * pub_->options().retryDelay);
  ASSERT_TRUE(eventually([&] { return !pub_->Status()[0].Error.empty(); }));
  const auto rows = pub_->Status();
  pub_->Apply(Context::background(), {});
  pub_->Wait();
  const std::string log = testing::internal::GetCapturedStderr();

  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Label, "Choir");
  EXPECT_EQ(rows[0].Room, "r1");
  EXPECT_FALSE(rows[0].Live);
  EXPECT_NE(rows[0].Error.find("refused the join: 401"), std::string::npos) << rows[0].Error;
  EXPECT_EQ(tokens()[0], "Bearer tok-1");
  EXPECT_NE(log.find("feed Choir: the media server refused the join: 401"), std::string::npos)
      << log;
}

TEST_F(PublisherTest, WithNoInputChosenNothingIsJoinedAndTheRetryWaitsFiveSeconds) {
  EXPECT_EQ(kFeedRetry, 5s);
  {
    Publisher fresh;
    EXPECT_EQ(fresh.options().retryDelay, kFeedRetry);
  }
  // The behaviour with the short pause of SetUp.
  pub_->Device = [this] {
    ++deviceCalls_;
    return std::string();
  };
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  pub_->Apply(Context::background(), {feed("r1", "Choir", "tok-1")});
  ASSERT_TRUE(eventually([&] { return deviceCalls_ >= 2; }));
  const auto second = Clock::now() - start;
  ASSERT_TRUE(eventually([&] { return !pub_->Status()[0].Error.empty(); }));
  EXPECT_EQ(pub_->Status()[0].Error, errChooseDevice.message());
  pub_->Apply(Context::background(), {});
  pub_->Wait();
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_GE(second, pub_->options().retryDelay);
  EXPECT_EQ(tokenCount(), 0u);
  EXPECT_NE(log.find("feed Choir: choose the Dante Virtual Soundcard in Vadod settings"),
            std::string::npos)
      << log;
}

TEST_F(PublisherTest, APlanFeedThatCantBeRightFailsWithoutJoining) {
  struct Case {
    const char* name;
    std::string token;
    int64_t channel;
    int64_t inputChannels;  // as last probed; 0 when not known
    std::string want;       // the feed's error; "" when it joins
    std::string beyond;     // a channel too large for int64_t, as Orbel wrote it
  };
  const std::string badToken = errBadRoomToken.message();
  const Case cases[] = {
      {"a token with a line break", "tok\r\nX-Injected: 1", 3, 64, badToken},
      {"a token of 70,000 bytes", std::string(70000, 'x'), 3, 64, badToken},
      {"a token that is not ASCII", "tok\xc3\xa9", 3, 64, badToken},
      {"a channel beyond the input's", "tok", 70, 64,
       "Dante channel 70 is not on this input: it has 64 channels"},
      {"a channel beyond a mono input's", "tok", 2, 1,
       "Dante channel 2 is not on this input: it has 1 channel"},
      {"channel 0", "tok", 0, 64, "Dante channel 0 is not a channel from 1 to 128"},
      {"channel -1", "tok", -1, 64, "Dante channel -1 is not a channel from 1 to 128"},
      {"channel 129", "tok", 129, 0, "Dante channel 129 is not a channel from 1 to 128"},
      {"a channel beyond 32 bits", "tok", 4294967297, 0,
       "Dante channel 4294967297 is not a channel from 1 to 128"},
      {"a channel beyond 64 bits", "tok", 0, 0,
       "Dante channel 18446744073709551615 is not a channel from 1 to 128",
       "18446744073709551615"},
      {"the input's last channel", "tok", 64, 64, ""},
      {"an input whose count isn't known", "tok", 70, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pub_->Channels = [&](const std::string& device) {
      EXPECT_EQ(device, "Dante Virtual Soundcard");
      return c.inputChannels;
    };
    FeedPlan f = feed("r1", "Choir", c.token);
    f.DanteChannel = c.channel;
    f.DanteChannelBeyond = c.beyond;
    const size_t joinsBefore = tokenCount();
    pub_->Apply(Context::background(), {f});
    ASSERT_TRUE(eventually([&] { return !pub_->Status()[0].Error.empty(); }));
    const std::string shown = pub_->Status()[0].Error;
    pub_->Apply(Context::background(), {});
    pub_->Wait();
    if (c.want.empty()) {
      EXPECT_NE(shown.find("refused the join: 401"), std::string::npos) << shown;
      EXPECT_GT(tokenCount(), joinsBefore);
    } else {
      EXPECT_EQ(shown, c.want);
      EXPECT_EQ(tokenCount(), joinsBefore) << "nothing was sent to the media server";
    }
  }
}

TEST_F(PublisherTest, AnAttemptThatThrowsFailsLikeAnyOtherAndIsRetried) {
  std::atomic<int> calls{0};
  pub_->Device = [&]() -> std::string {
    ++calls;
    throw std::runtime_error("device list unreadable");
  };
  testing::internal::CaptureStderr();
  pub_->Apply(Context::background(), {feed("r1", "Choir", "tok")});
  ASSERT_TRUE(eventually([&] { return calls >= 2; }));
  const auto rows = pub_->Status();
  pub_->Apply(Context::background(), {});
  pub_->Wait();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Error, "internal error in feed Choir: device list unreadable");
  EXPECT_NE(log.find("feed Choir: internal error in feed Choir: device list unreadable"),
            std::string::npos)
      << log;
}

TEST_F(PublisherTest, TheLaterEntryForARoomWins) {
  pub_->Apply(Context::background(),
             {feed("r1", "First", "tok-first"), feed("r1", "Second", "tok-second")});
  ASSERT_TRUE(eventually([&] { return tokenCount() >= 1; }));
  const auto rows = pub_->Status();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Label, "Second");
  EXPECT_EQ(tokens()[0], "Bearer tok-second");
}

TEST_F(PublisherTest, ARunningRoomTakesOnlyTheNewTokenForItsNextAttempt) {
  pub_->Apply(Context::background(), {feed("r1", "Choir", "tok-old")});
  ASSERT_TRUE(eventually([&] { return tokenCount() >= 1; }));
  FeedPlan changed = feed("r1", "Renamed", "tok-new");
  changed.DanteChannel = 9;
  pub_->Apply(Context::background(), {changed});
  ASSERT_TRUE(eventually([&] { return tokens().back() == "Bearer tok-new"; }));
  const auto rows = pub_->Status();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Label, "Choir");
}

TEST_F(PublisherTest, ApplyStopsRoomsThatLeftThePlan) {
  auto labels = [this] {
    std::vector<std::string> out;
    for (const auto& row : pub_->Status()) out.push_back(row.Label);
    std::sort(out.begin(), out.end());
    return out;
  };
  pub_->Apply(Context::background(),
             {feed("r1", "A", "t1"), feed("r2", "B", "t2"), feed("r3", "C", "t3")});
  EXPECT_EQ(labels(), (std::vector<std::string>{"A", "B", "C"}));
  pub_->Apply(Context::background(), {feed("r2", "B", "t2")});
  EXPECT_EQ(labels(), (std::vector<std::string>{"B"}));
  pub_->Apply(Context::background(), {});
  EXPECT_TRUE(pub_->Status().empty());
  pub_->Wait();
}

TEST_F(PublisherTest, CancellingTheGivenContextEndsTheTasksWithoutALogLine) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  makeWithRetry(1h);
  pub_->Device = [] { return std::string(); };
  pub_->Apply(ctx, {feed("r1", "A", "t1"), feed("r2", "B", "t2")});
  ASSERT_TRUE(eventually([&] {
    auto rows = pub_->Status();
    return !rows[0].Error.empty() && !rows[1].Error.empty();
  }));
  testing::internal::CaptureStderr();
  cancel();
  pub_->Apply(Context::background(), {});
  pub_->Wait();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("feed "), std::string::npos);
}

TEST_F(PublisherTest, TheStayAwakeRequestIsHeldWhileThePlanHoldsAFeed) {
  Publisher::Options options = pub_->options();
  options.retryDelay = 1h;
  options.awake = &awake_;
  make(options);
  pub_->Device = [] { return std::string(); };
  const std::string taken =
      "stay-awake request taken: the computer won't sleep while feeds are live";
  const std::string dropped = "stay-awake request dropped: no feed is live, the computer may sleep";
  const std::string refused = "stay-awake request not taken: no logind here";
  struct Step {
    std::string refusal;             // of the fake's take
    std::vector<std::string> rooms;  // the plan
    std::vector<std::string> calls;  // what the publisher asks of the fake
    std::string log;                 // what it logs, "" for nothing
  };
  const std::vector<Step> steps = {
      {"", {}, {}, ""},
      {"", {"r1"}, {"take"}, taken},
      {"", {"r1", "r2"}, {}, ""},
      {"", {"r2"}, {}, ""},
      {"", {}, {"drop"}, dropped},
      {"", {}, {}, ""},
      // A refused request is logged once; nothing is dropped; the next feed
      // after an empty plan asks again.
      {"no logind here", {"r1"}, {"take"}, refused},
      {"no logind here", {"r1", "r2"}, {}, ""},
      {"no logind here", {}, {}, ""},
      {"", {"r3"}, {"take"}, taken},
  };
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& step = steps[i];
    std::vector<FeedPlan> plan;
    for (const std::string& room : step.rooms) plan.push_back(feed(room, "L" + room, "t"));
    awake_.refusal = step.refusal;
    awake_.calls.clear();
    testing::internal::CaptureStderr();
    pub_->Apply(Context::background(), plan);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(awake_.calls, step.calls) << "step " << i;
    if (step.log.empty()) {
      EXPECT_EQ(log.find("stay-awake"), std::string::npos) << "step " << i << ": " << log;
    } else {
      EXPECT_NE(log.find(step.log + "\n"), std::string::npos) << "step " << i << ": " << log;
    }
  }
  awake_.calls.clear();
  pub_->Apply(Context::background(), {});
  EXPECT_EQ(awake_.calls, std::vector<std::string>{"drop"});
}

}  // namespace
}  // namespace ambrel
