// The publisher against a real livekit-server (tools/bin, from scripts/setup)
// on loopback ports of its own, with a capture that hands over packets of
// Opus silence. One test also kills and restarts the server, many times.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "base/json.h"
#include "publish/publisher.h"
#include "testing/livekit_server.h"
#include "testing/support.h"
#include "testing/token.h"
#include "testing/tone.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kKey = "publisher-test";
const char* const kSecret = "publisher-test-secret-0123456789abcdefghij";

// A signed access token with the given video grant.
std::string accessToken(const std::string& identity, const Json& grant) {
  return ambrel::accessToken(kKey, kSecret, identity, grant, std::chrono::minutes(10));
}

// One server for all the tests of this file.
LiveKitServer& liveServer() {
  return LiveKitServer::shared({kKey, kSecret, /*emptyTimeout=*/30, /*departureTimeout=*/1});
}

// The names of the tracks published in room, or nullopt when the server
// can't be asked.
std::optional<std::vector<std::string>> trackNames(const std::string& room) {
  const Json doc = liveServer().roomService("ListParticipants", room, {{"room", room}});
  if (doc.is_null()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& p : doc.value("participants", Json::array())) {
    for (const auto& t : p.value("tracks", Json::array())) names.push_back(t.value("name", ""));
  }
  return names;
}

class PublisherLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!liveServer().running()) GTEST_SKIP() << liveServer().problem();
    Publisher::Options options;
    options.retryDelay = 200ms;
    make(options);
  }
  // (Re)makes the publisher with options, wired to the server; before any
  // Apply of the test.
  void make(const Publisher::Options& options) {
    pub_ = std::make_unique<Publisher>(options);
    pub_->ServerURL = [] { return liveServer().url(); };
    pub_->Device = [] { return std::string("Dante Virtual Soundcard"); };
  }
  // The options of SetUp, changed by change.
  template <typename F>
  void remake(F change) {
    Publisher::Options options = pub_->options();
    change(options);
    make(options);
  }
  void TearDown() override {
    if (!pub_) return;
    pub_->Apply(Context::background(), {});
    pub_->Wait();
  }

  FeedPlan feed(const std::string& room, const std::string& label) {
    FeedPlan f;
    f.DanteChannel = 5;
    f.Label = label;
    f.Room = room;
    f.Token =
        accessToken("bridge-" + room, {{"room", room}, {"roomJoin", true}, {"canPublish", true}});
    return f;
  }

  std::unique_ptr<Publisher> pub_;
};

TEST_F(PublisherLiveTest, ListenersGetTheFeedsPacketsUntilItStops) {
  pub_->Capture = [](const ContextPtr& ctx, const std::string&, int,
                    const OpusCallback& cb) -> Error {
    uint8_t next = 0;  // numbers each feed's packets
    for (;;) {
      if (ctx->done()) return ctx->err();
      if (Error err = cb(OpusPacket{{0xF8, 0xFF, next++}, 20ms}); !err.ok()) return err;
      sleepFor(ctx, 20ms);
    }
  };
  EXPECT_TRUE(pub_->listen("nave").error().is(errNotLive));
  pub_->Apply(Context::background(), {feed("nave", "Nave"), feed("porch", "Porch")});
  ASSERT_TRUE(eventually([&] {
    auto rows = pub_->Status();
    return rows.size() == 2 && rows[0].Live && rows[1].Live;
  }, 30s));
  EXPECT_EQ(pub_->Status()[0].Listeners, 0);
  EXPECT_TRUE(pub_->listen("crypt").error().is(errNotLive));

  // Four at once over every feed; a fifth waits for one to go.
  std::vector<std::shared_ptr<ListenTap>> taps;
  for (const char* room : {"nave", "nave", "porch", "nave"}) {
    auto tap = pub_->listen(room);
    ASSERT_TRUE(tap.ok()) << tap.error().message();
    taps.push_back(tap.value());
  }
  EXPECT_TRUE(pub_->listen("porch").error().is(errTooManyListeners));
  taps.pop_back();
  auto again = pub_->listen("nave");
  ASSERT_TRUE(again.ok());
  taps.push_back(again.value());

  // Each gets the packets in order.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
  auto first = taps[0]->take(ctx);
  auto second = taps[0]->take(ctx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(uint8_t(first->Data[2] + 1), second->Data[2]);
  EXPECT_EQ(first->Duration, 20ms);

  // The nave leaves the plan: its listeners' taps end; the porch's goes on.
  pub_->Apply(Context::background(), {feed("porch", "Porch")});
  while (taps[0]->take(ctx)) {
  }
  EXPECT_FALSE(ctx->done()) << "the tap of a stopped feed was never closed";
  EXPECT_TRUE(taps[2]->take(ctx));
  cancel();
}

TEST_F(PublisherLiveTest, AFeedGoesLiveRetriesWhenTheStreamEndsAndLeavesWhenStopped) {
  std::atomic<int> captures{0}, written{0};
  std::atomic<bool> endStream{false};
  std::string input;
  int channel = 0;
  pub_->Capture = [&](const ContextPtr& ctx, const std::string& in, int ch,
                     const OpusCallback& cb) -> Error {
    input = in;
    channel = ch;
    ++captures;
    // 20 ms frames of Opus silence, at their real pace.
    for (;;) {
      if (ctx->done()) return ctx->err();
      if (captures == 1 && endStream) return errEOF;
      if (Error err = cb(OpusPacket{{0xF8, 0xFF, 0xFE}, 20ms}); !err.ok()) return err;
      ++written;
      sleepFor(ctx, 20ms);
    }
  };

  testing::internal::CaptureStderr();
  pub_->Apply(Context::background(), {feed("sanctuary", "Choir")});
  ASSERT_TRUE(eventually([&] { return pub_->Status()[0].Live; }, 30s));
  ASSERT_TRUE(eventually([&] {
    auto names = trackNames("sanctuary");
    return names && *names == std::vector<std::string>{"Choir"};
  }));
  ASSERT_TRUE(eventually([&] { return written > 10; }));
  EXPECT_EQ(input, "Dante Virtual Soundcard");
  EXPECT_EQ(channel, 5);

  // The stream ends: the failure is shown, then the next attempt goes live.
  endStream = true;
  ASSERT_TRUE(eventually([&] { return pub_->Status()[0].Error == "EOF"; }));
  EXPECT_FALSE(pub_->Status()[0].Live);
  ASSERT_TRUE(eventually([&] { return pub_->Status()[0].Live; }, 30s));
  EXPECT_EQ(captures, 2);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("feed Choir: EOF"), std::string::npos) << log;

  // Stopped: the room is left without a log line.
  testing::internal::CaptureStderr();
  pub_->Apply(Context::background(), {});
  EXPECT_TRUE(pub_->Status().empty());
  pub_->Wait();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("feed "), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    auto names = trackNames("sanctuary");
    return names && names->empty();
  }));
}

TEST_F(PublisherLiveTest, ALiveFeedShowsItsLevelAndStaysLiveWhileSilent) {
  remake([](Publisher::Options& o) { o.silence.after = 300ms; });
  std::atomic<bool> quiet{false};
  // 20 ms packets of a -20 dBFS sine, or of digital silence while quiet.
  pub_->Capture = [&](const ContextPtr& ctx, const std::string&, int,
                     const OpusCallback& cb) -> Error {
    ToneEncoder enc;
    for (;;) {
      if (ctx->done()) return ctx->err();
      const double dBFS = quiet ? -std::numeric_limits<double>::infinity() : -20.0;
      if (Error err = cb(OpusPacket{enc.next(dBFS), 20ms}); !err.ok()) return err;
      sleepFor(ctx, 20ms);
    }
  };
  auto row = [&] { return pub_->Status().at(0); };
  auto hasTone = [&] {
    const FeedStatus f = row();
    return f.Live && f.Level && std::abs(*f.Level + 23) <= 1 && f.Peak &&
           std::abs(*f.Peak + 20) <= 1 && f.SilentSeconds == 0;
  };

  testing::internal::CaptureStderr();
  pub_->Apply(Context::background(), {feed("chapel", "Chapel")});
  const FeedStatus first = row();
  EXPECT_FALSE(first.Level || first.Peak);
  EXPECT_EQ(first.DanteChannel, 5);
  ASSERT_TRUE(eventually(hasTone, 30s));

  // Quiet for the limit: silent, and still live.
  quiet = true;
  ASSERT_TRUE(eventually([&] { return row().SilentSeconds >= 1; }));
  FeedStatus silent = row();
  EXPECT_TRUE(silent.Live);
  EXPECT_EQ(silent.Level, kLevelFloor);
  EXPECT_EQ(silent.Peak, kLevelFloor);
  ASSERT_TRUE(eventually([&] { return row().SilentSeconds >= 2; }));

  // The tone back: sound again.
  quiet = false;
  ASSERT_TRUE(eventually(hasTone));
  pub_->Apply(Context::background(), {});
  pub_->Wait();
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string silentLine = "feed Chapel (Dante channel 5) is silent: below -60 dBFS for 0.3 s\n";
  const std::string soundLine = "feed Chapel (Dante channel 5) has sound again\n";
  auto count = [&log](const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(silentLine), 1u) << log;
  EXPECT_EQ(count(soundLine), 1u) << log;
  EXPECT_LT(log.find(silentLine), log.find(soundLine)) << log;
}

TEST_F(PublisherLiveTest, WithoutLevelsALiveFeedShowsNone) {
  remake([](Publisher::Options& o) { o.levels = false; });
  std::atomic<int> written{0};
  pub_->Capture = [&](const ContextPtr& ctx, const std::string&, int,
                     const OpusCallback& cb) -> Error {
    ToneEncoder enc;
    for (;;) {
      if (ctx->done()) return ctx->err();
      if (Error err = cb(OpusPacket{enc.next(-20), 20ms}); !err.ok()) return err;
      ++written;
      sleepFor(ctx, 20ms);
    }
  };
  pub_->Apply(Context::background(), {feed("crypt", "Crypt")});
  ASSERT_TRUE(eventually([&] { return pub_->Status()[0].Live && written > 20; }, 30s));
  const FeedStatus f = pub_->Status()[0];
  EXPECT_FALSE(f.Level || f.Peak);
  EXPECT_EQ(f.SilentSeconds, 0);
}

TEST_F(PublisherLiveTest, AFeedStoppedWhileJoiningLeavesQuietly) {
  std::atomic<int> captures{0};
  pub_->Capture = [&](const ContextPtr& ctx, const std::string&, int, const OpusCallback&) -> Error {
    ++captures;
    ctx->wait();
    return ctx->err();
  };
  // The plan drops the feed just as its attempt starts to join.
  pub_->ServerURL = [this] {
    pub_->Apply(Context::background(), {});
    return liveServer().url();
  };
  testing::internal::CaptureStderr();
  pub_->Apply(Context::background(), {feed("vestry", "Band")});
  pub_->Wait();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("feed "), std::string::npos);
  // The join and the publication went through; the capture ended at once.
  EXPECT_EQ(captures, 1);
  EXPECT_TRUE(eventually([&] {
    auto names = trackNames("vestry");
    return names && names->empty();
  }));
}

// What the process holds right now.
struct Footprint {
  int threads = 0;
  int fds = 0;
  long rssKiB = 0;
};

Footprint footprint() {
  Footprint f;
  f.threads = threadCount();
  f.fds = descriptorCount();
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rssKiB = std::stol(line.substr(6));
  }
  return f;
}

std::string describe(const Footprint& f) {
  return std::to_string(f.threads) + " threads, " + std::to_string(f.fds) + " fds, " +
         std::to_string(f.rssKiB) + " KiB resident";
}

TEST_F(PublisherLiveTest, SessionsEndedOverAndOverLeaveNothingBehind) {
  // Session n (counted from 1 as captures start) ends the (n % 3)th way.
  enum Ending { kCaptureEnds, kServerRestarts, kPlanRefilled };
  auto ending = [](int n) { return Ending(n % 3); };
  std::atomic<int> sessions{0}, written{0};
  remake([](Publisher::Options& o) { o.retryDelay = 50ms; });
  pub_->Capture = [&](const ContextPtr& ctx, const std::string&, int,
                     const OpusCallback& cb) -> Error {
    written = 0;
    const int n = ++sessions;
    for (;;) {
      if (ctx->done()) return ctx->err();
      if (ending(n) == kCaptureEnds && written == 5) return errEOF;
      if (Error err = cb(OpusPacket{{0xF8, 0xFF, 0xFE}, 20ms}); !err.ok()) return err;
      ++written;
      sleepFor(ctx, 20ms);
    }
  };
  const std::vector<FeedPlan> plan = {feed("narthex", "Organ")};

  // Runs sessions until count more have ended, each the way its number says.
  auto endSessions = [&](int count) {
    const int last = sessions + count;
    for (int n = sessions + 1; n <= last; ++n) {
      ASSERT_TRUE(eventually([&] { return sessions > n || (sessions == n && written >= 5); }, 30s))
          << "session " << n << " did not start";
      if (sessions > n) continue;  // it ended by itself
      if (ending(n) == kServerRestarts) {
        ASSERT_TRUE(liveServer().restart()) << liveServer().problem();
      } else if (ending(n) == kPlanRefilled) {
        pub_->Apply(Context::background(), {});
        pub_->Apply(Context::background(), plan);
      }
      ASSERT_TRUE(eventually([&] { return sessions > n; }, 30s))
          << "session " << n + 1 << " did not start";
    }
  };
  // Every feed stopped, then the figures once they hold still.
  auto settled = [&] {
    pub_->Apply(Context::background(), {});
    pub_->Wait();
    Footprint last = footprint();
    eventually(
        [&] {
          std::this_thread::sleep_for(200ms);
          Footprint now = footprint();
          bool same = now.threads == last.threads && now.fds == last.fds;
          last = now;
          return same;
        },
        10s);
    return last;
  };

  // A line for each failed attempt: shown only should the test fail.
  testing::internal::CaptureStderr();
  struct ShowLogOnFailure {
    ~ShowLogOnFailure() {
      const std::string log = testing::internal::GetCapturedStderr();
      if (!::testing::Test::HasFailure()) return;
      std::cerr << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
  } showLog;
  const auto began = Clock::now();
  // A few sessions first: they start the shared loops and fill the caches.
  pub_->Apply(Context::background(), plan);
  endSessions(3);
  if (HasFatalFailure()) return;
  const Footprint before = settled();

  pub_->Apply(Context::background(), plan);
  endSessions(99);  // the 100th is ended by the plan emptied at last
  if (HasFatalFailure()) return;
  const Footprint after = settled();

  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
  std::cout << "before: " << describe(before) << "\nafter:  " << describe(after) << "\n"
            << sessions << " sessions in " << took.count() << " s\n";
  EXPECT_LE(std::abs(after.threads - before.threads), 2);
  EXPECT_LE(std::abs(after.fds - before.fds), 2);
  EXPECT_LE(after.rssKiB - before.rssKiB, 2048);
}

}  // namespace
}  // namespace ambrel
