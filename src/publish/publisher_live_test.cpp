// The publisher against a real livekit-server (tools/bin, from scripts/setup)
// on loopback ports of its own, with a capture that hands over packets of
// Opus silence.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/json.h"
#include "platform/process.h"
#include "publish/publisher.h"
#include "publish/test_support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kKey = "publisher-test";
const char* const kSecret = "publisher-test-secret-0123456789abcdefghij";

std::string base64url(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A signed access token with the given video grant.
std::string accessToken(const std::string& identity, const Json& grant) {
  const std::time_t now = std::time(nullptr);
  Json claims = {{"iss", kKey}, {"sub", identity}, {"nbf", now - 60},
                 {"exp", now + 600}, {"video", grant}};
  const std::string signedPart =
      base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), kSecret, static_cast<int>(std::strlen(kSecret)),
       reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), mac,
       &macLen);
  return signedPart + "." + base64url(std::string(reinterpret_cast<char*>(mac), macLen));
}

int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One server for all the tests of this file; problem says why there is none.
struct LiveServer {
  std::unique_ptr<Process> proc;
  fs::path dir;
  int port = 0;
  std::string problem;

  static LiveServer& get() {
    static LiveServer* server = new LiveServer();
    return *server;
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port); }

  // The names of the tracks published in room, or nullopt when the server
  // can't be asked.
  std::optional<std::vector<std::string>> trackNames(const std::string& room) {
    httplib::Client client("127.0.0.1", port);
    const std::string admin = accessToken("admin", {{"room", room}, {"roomAdmin", true}});
    auto res = client.Post("/twirp/livekit.RoomService/ListParticipants",
                           {{"Authorization", "Bearer " + admin}}, Json{{"room", room}}.dump(),
                           "application/json");
    if (!res || res->status != 200) return std::nullopt;
    auto doc = parseFirstJSON(res->body);
    if (!doc.ok()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& p : doc->value("participants", Json::array())) {
      for (const auto& t : p.value("tracks", Json::array())) names.push_back(t.value("name", ""));
    }
    return names;
  }

 private:
  LiveServer() {
    const char* root = std::getenv("AMBREL_SOURCE_DIR");
    const fs::path exe = fs::path(root ? root : ".") / "tools/bin/livekit-server";
    if (!fs::exists(exe)) {
      problem = exe.string() + " is missing: run scripts/setup";
      return;
    }
    dir = fs::temp_directory_path() / ("publisher-live-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    port = unusedPort();
    const int udpStart = 30000 + static_cast<int>(std::random_device{}() % 500) * 20;
    std::ofstream(dir / "livekit.yaml")
        << "port: " << port << "\nbind_addresses: [\"127.0.0.1\"]\n"
        << "rtc:\n  tcp_port: " << unusedPort() << "\n  port_range_start: " << udpStart
        << "\n  port_range_end: " << udpStart + 19
        << "\n  use_external_ip: false\n  node_ip: 127.0.0.1\n"
        << "  enable_loopback_candidate: true\n  ips:\n    includes: [\"127.0.0.1/32\"]\n"
        << "keys:\n  " << kKey << ": " << kSecret << "\n"
        << "room:\n  empty_timeout: 30\n  departure_timeout: 1\nlogging:\n  level: warn\n";
    ProcessSpec spec;
    spec.path = exe.string();
    spec.args = {"--config", (dir / "livekit.yaml").string()};
    spec.captureStderr = true;
    auto started = Process::start(spec);
    if (!started.ok()) {
      problem = started.error().message();
      return;
    }
    proc = std::move(started.value());
    if (!eventually([&] { return httplib::Client("127.0.0.1", port).Get("/"); }, 20s)) {
      problem = "livekit-server did not answer: " + proc->stderrText();
    }
    std::atexit([] {
      LiveServer& s = get();
      s.proc.reset();
      std::error_code ec;
      fs::remove_all(s.dir, ec);
    });
  }
};

class PublisherLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LiveServer::get().problem.empty()) GTEST_SKIP() << LiveServer::get().problem;
    pub_.ServerURL = [] { return LiveServer::get().url(); };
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
      if (Error err = cb(OpusPacket{{0xF8, 0xFF, 0xFE}, 20ms}); !err.ok()) return err;
      ++written;
      sleepFor(ctx, 20ms);
    }
  };

  testing::internal::CaptureStderr();
  pub_.Apply(Context::background(), {feed("sanctuary", "Choir")});
  ASSERT_TRUE(eventually([&] { return pub_.Status()[0].Live; }, 30s));
  ASSERT_TRUE(eventually([&] {
    auto names = LiveServer::get().trackNames("sanctuary");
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
    auto names = LiveServer::get().trackNames("sanctuary");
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
    return LiveServer::get().url();
  };
  testing::internal::CaptureStderr();
  pub_.Apply(Context::background(), {feed("vestry", "Band")});
  pub_.Wait();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("feed "), std::string::npos);
  // The join and the publication went through; the capture ended at once.
  EXPECT_EQ(captures, 1);
  EXPECT_TRUE(eventually([&] {
    auto names = LiveServer::get().trackNames("vestry");
    return names && names->empty();
  }));
}

}  // namespace
}  // namespace ambrel
