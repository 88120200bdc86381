// The publisher against a real livekit-server (tools/bin, from scripts/setup)
// on loopback ports of its own, with a capture that hands over packets of
// Opus silence.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "base/json.h"
#include "publish/publisher.h"
#include "testing/livekit_server.h"
#include "testing/support.h"
#include "testing/token.h"

namespace ambrel {
namespace {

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
    pub_.ServerURL = [] { return liveServer().url(); };
    pub_.Device = [] { return std::string("Dante Virtual Soundcard"); };
    pub_.retryDelay = 200ms;
  }
  void TearDown() override {
    pub_.Apply(Context::background(), {});
    pub_.Wait();
  }

  FeedPlan feed(const std::string& room, const std::string& label) {
    FeedPlan f;
    f.DanteChannel = 5;
    f.Label = label;
    f.Room = room;
    f.Token = accessToken("bridge-" + room,
                          {{"room", room}, {"roomJoin", true}, {"canPublish", true}});
    return f;
  }

  Publisher pub_;
};

TEST_F(PublisherLiveTest, AFeedGoesLiveRetriesWhenTheStreamEndsAndLeavesWhenStopped) {
  std::atomic<int> captures{0}, written{0};
  std::atomic<bool> endStream{false};
  std::string input;
  int channel = 0;
  pub_.Capture = [&](const ContextPtr& ctx, const std::string& in, int ch,
                     const OpusCallback& cb) -> Error {
    input = in;
    channel = ch;
    ++captures;
    // 20 ms frames of Opus silence, at their real pace.
    for (;;) {
      if (ctx->done()) return ctx->err();
      if (captures == 1 && endStream) return errEOF;
      if (Error err = cb(OpusPacket{{0xF8, 0xFF, 0xFE}, 20ms})) return err;
      ++written;
      sleepFor(ctx, 20ms);
    }
  };

  testing::internal::CaptureStderr();
  pub_.Apply(Context::background(), {feed("sanctuary", "Choir")});
  ASSERT_TRUE(eventually([&] { return pub_.Status()[0].Live; }, 30s));
  ASSERT_TRUE(eventually([&] {
    auto names = trackNames("sanctuary");
    return names && *names == std::vector<std::string>{"Choir"};
  }));
  ASSERT_TRUE(eventually([&] { return written > 10; }));
  EXPECT_EQ(input, "Dante Virtual Soundcard");
  EXPECT_EQ(channel, 5);

  // The stream ends: the failure is shown, then the next attempt goes live.
  endStream = true;
  ASSERT_TRUE(eventually([&] { return pub_.Status()[0].Error == "EOF"; }));
  EXPECT_FALSE(pub_.Status()[0].Live);
  ASSERT_TRUE(eventually([&] { return pub_.Status()[0].Live; }, 30s));
  EXPECT_EQ(captures, 2);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("feed Choir: EOF"), std::string::npos) << log;

  // Stopped: the room is left without a log line.
  testing::internal::CaptureStderr();
  pub_.Apply(Context::background(), {});
  EXPECT_TRUE(pub_.Status().empty());
  pub_.Wait();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("feed "), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    auto names = trackNames("sanctuary");
    return names && names->empty();
  }));
}

TEST_F(PublisherLiveTest, AFeedStoppedWhileJoiningLeavesQuietly) {
  std::atomic<int> captures{0};
  pub_.Capture = [&](const ContextPtr& ctx, const std::string&, int,
                     const OpusCallback&) -> Error {
    ++captures;
    ctx->wait();
    return ctx->err();
  };
  // The plan drops the feed just as its attempt starts to join.
  pub_.ServerURL = [this] {
    pub_.Apply(Context::background(), {});
    return liveServer().url();
  };
  testing::internal::CaptureStderr();
  pub_.Apply(Context::background(), {feed("vestry", "Band")});
  pub_.Wait();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("feed "), std::string::npos);
  // The join and the publication went through; the capture ended at once.
  EXPECT_EQ(captures, 1);
  EXPECT_TRUE(eventually([&] {
    auto names = trackNames("vestry");
    return names && names->empty();
  }));
}

}  // namespace
}  // namespace ambrel
