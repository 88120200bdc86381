// The room client against a real livekit-server on the loopback address.
#include "rtc/room.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "rtc/transport.h"
#include "testing/livekit_server.h"
#include "testing/support.h"
#include "testing/token.h"

namespace ambrel::rtc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Test helpers

constexpr char kApiKey[] = "ambrel-test";
constexpr char kApiSecret[] = "0123456789abcdef0123456789abcdef-rtc-test";

// An HS256 access token for the test server.
std::string mintToken(const Json& video, const std::string& identity,
                      const std::string& secret = kApiSecret, const std::string& key = kApiKey,
                      int64_t lifetime = 3600) {
  return accessToken(key, secret, identity, video, std::chrono::seconds(lifetime));
}

std::string joinToken(const std::string& room, const std::string& identity) {
  return mintToken(
      {{"room", room}, {"roomJoin", true}, {"canPublish", true}, {"canSubscribe", false}},
      identity);
}

// 20 ms Opus packets of a 440 Hz tone, made by ffmpeg and cut from its Ogg
// pages (each page holds one packet with these settings).
const std::vector<std::string>& opusPackets() {
  static std::vector<std::string> packets = [] {
    std::vector<std::string> out;
    FILE* p = popen(
        "ffmpeg -nostdin -loglevel error -f lavfi "
        "-i sine=frequency=440:sample_rate=48000:duration=3 -ac 1 "
        "-c:a libopus -b:a 64k -frame_duration 20 -page_duration 20000 "
        "-f ogg pipe:1",
        "r");
    if (p == nullptr) return out;
    std::string ogg;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) ogg.append(buf, n);
    pclose(p);
    size_t at = 0, page = 0;
    while (at + 27 <= ogg.size() && ogg.compare(at, 4, "OggS") == 0) {
      size_t segs = uint8_t(ogg[at + 26]);
      size_t len = 0;
      for (size_t i = 0; i < segs; ++i) len += uint8_t(ogg[at + 27 + i]);
      size_t start = at + 27 + segs;
      if (page++ >= 2 && len > 0) out.push_back(ogg.substr(start, len));
      at = start + len;
    }
    return out;
  }();
  return packets;
}

// One livekit-server for the whole suite, on ports of its own.
LiveKitServer& sharedServer() {
  return LiveKitServer::shared({kApiKey, kApiSecret, /*emptyTimeout=*/60, /*departureTimeout=*/5});
}

class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sharedServer().running()) GTEST_SKIP() << sharedServer().problem();
    ASSERT_GT(opusPackets().size(), 100u) << "ffmpeg made no Opus packets";
  }
  LiveKitServer& server() { return sharedServer(); }

  // The server's view of the participant with identity in room, or null.
  Json findParticipant(const std::string& room, const std::string& identity) {
    return server().roomService("GetParticipant", room, {{"room", room}, {"identity", identity}});
  }

  // Writes packets at their real pace for about d.
  void writeAudio(Track& track, Clock::duration d) {
    const auto& packets = opusPackets();
    auto start = Clock::now();
    for (size_t i = 0; Clock::now() - start < d; ++i) {
      const auto& pkt = packets[i % packets.size()];
      ASSERT_TRUE(
          track.writeSample(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), 20ms).ok());
      std::this_thread::sleep_until(start + (i + 1) * 20ms);
    }
  }

  // Publishes a track made with redundancy, checks that the server lists it
  // under its name with wantMime, and leaves.
  void publishNamedTrackAndLeave(int redundancy, const std::string& wantMime);

  // Writes one packet again and again until a write fails (or limit passes)
  // and returns that failure.
  static Error firstFailedWrite(Track& track, Clock::duration limit) {
    const auto& pkt = opusPackets()[0];
    Error err;
    eventually(
        [&] {
          err = track.writeSample(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), 20ms);
          return !err.ok();
        },
        limit);
    return err;
  }
};

TEST_F(RoomTest, PublishesANamedOpusTrackAndLeaves) {
  // Plain Opus, and Opus inside RED with each packet repeating earlier frames.
  struct Case {
    int redundancy;
    const char* mime;
  } cases[] = {{0, "audio/opus"}, {1, "audio/red"}, {kRedundantFrames, "audio/red"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redundancy);
    publishNamedTrackAndLeave(c.redundancy, c.mime);
  }
}

void RoomTest::publishNamedTrackAndLeave(int redundancy, const std::string& wantMime) {
  const std::string room = "sanctuary", identity = "bridge-ch1";
  auto joined = Room::NewRoom(Context::background(), server().url(), joinToken(room, identity));
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  auto& r = **joined;

  auto track = r.NewOpusTrack(redundancy);
  ASSERT_TRUE(track.ok()) << track.error().message();
  uint8_t byte = 0;
  EXPECT_FALSE((*track)->writeSample(&byte, 1, 20ms).ok()) << "writing before publishing must fail";
  Error err = r.publish(*track, "Main hall");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(r.publish(*track, "again").ok());

  writeAudio(**track, 2s);

  // The server lists the participant with its audio track, bound to media.
  Json tracks;
  ASSERT_TRUE(eventually(
      [&] {
        Json p = findParticipant(room, identity);
        if (p.is_null() || !p.contains("tracks") || p["tracks"].empty()) {
          return false;
        }
        tracks = p["tracks"];
        return !tracks[0].value("mime_type", tracks[0].value("mimeType", "")).empty();
      },
      5s))
      << findParticipant(room, identity).dump();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].value("name", ""), "Main hall");
  EXPECT_EQ(tracks[0].value("source", Json("")), Json("MICROPHONE"));
  std::string mime = tracks[0].value("mime_type", tracks[0].value("mimeType", ""));
  for (auto& c : mime) c = char(std::tolower(c));
  EXPECT_EQ(mime, wantMime);

  r.leave();
  EXPECT_TRUE(eventually([&] { return findParticipant(room, identity).is_null(); }, 2s))
      << "the participant should be gone right after leaving";
  Error late = (*track)->writeSample(&byte, 1, 20ms);
  EXPECT_FALSE(late.ok());
  r.leave();  // a second leave does nothing
}

TEST_F(RoomTest, CountsTheOtherParticipantsAsTheyComeAndGo) {
  const std::string room = "nave";
  auto joined = Room::NewRoom(Context::background(), server().url(), joinToken(room, "bridge-nave"));
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  auto& bridge = **joined;
  auto track = bridge.NewOpusTrack();
  ASSERT_TRUE(track.ok());
  ASSERT_TRUE(bridge.publish(*track, "Nave").ok());
  EXPECT_EQ(bridge.listeners(), 0);

  // Two others join (they never publish, as phones don't); news of such
  // participants comes in the server's batches.
  std::vector<std::unique_ptr<Room>> others;
  for (const char* who : {"phone-a", "phone-b"}) {
    auto other = Room::NewRoom(Context::background(), server().url(), joinToken(room, who));
    ASSERT_TRUE(other.ok()) << other.error().message();
    others.push_back(std::move(other.value()));
  }
  EXPECT_TRUE(eventually([&] { return bridge.listeners() == 2; }, 10s)) << bridge.listeners();
  // One already there is counted by a session that joins after it.
  auto late = Room::NewRoom(Context::background(), server().url(), joinToken(room, "bridge-late"));
  ASSERT_TRUE(late.ok());
  EXPECT_EQ((*late)->listeners(), 3);
  (*late)->leave();

  others.back()->leave();
  EXPECT_TRUE(eventually([&] { return bridge.listeners() == 1; }, 10s)) << bridge.listeners();
  others.front()->leave();
  EXPECT_TRUE(eventually([&] { return bridge.listeners() == 0; }, 10s)) << bridge.listeners();
  bridge.leave();
}

TEST_F(RoomTest, WritesFailOnceTheServerEndsTheSession) {
  const std::string room = "vestry", identity = "bridge-ch3";
  auto joined = Room::NewRoom(Context::background(), server().url(), joinToken(room, identity));
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  auto track = (*joined)->NewOpusTrack();
  ASSERT_TRUE(track.ok());
  ASSERT_TRUE((*joined)->publish(*track, "Vestry").ok());
  writeAudio(**track, 200ms);

  ASSERT_FALSE(server()
                   .roomService("RemoveParticipant", room, {{"room", room}, {"identity", identity}})
                   .is_null());
  Error err = firstFailedWrite(**track, 5s);
  EXPECT_NE(err.message().find("PARTICIPANT_REMOVED"), std::string::npos) << err.message();
  (*joined)->leave();
}

TEST_F(RoomTest, RefusedTokensGiveTheStatusButNeverTheToken) {
  Json grant = {{"room", "sanctuary"}, {"roomJoin", true}};
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  } cases[] = {
      {"wrong secret", mintToken(grant, "ch", "not-the-secret-0123456789abcdef"), "401"},
      {"expired", mintToken(grant, "ch", kApiSecret, kApiKey, -3600), "401"},
      {"unknown key", mintToken(grant, "ch", kApiSecret, "nobody"), "401"},
      {"no join grant", mintToken({{"room", "sanctuary"}}, "ch"), "401"},
      {"not a token", "garbage", "401"},
      {"no room", mintToken({{"roomJoin", true}}, "ch"), "400"},
  };
  for (const auto& c : cases) {
    auto r = Room::NewRoom(Context::background(), server().url(), c.token);
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string& msg = r.error().message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(msg.find(c.token), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(msg.find("eyJ"), std::string::npos) << c.name << ": " << msg;
  }
}

TEST_F(RoomTest, AServerThatIsDownIsReportedAsUnreachable) {
  std::string url = fmt::format("ws://127.0.0.1:{}", freeTcpPort());
  auto r = Room::NewRoom(Context::background(), url, joinToken("sanctuary", "ch"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find(url), std::string::npos);
}

// A listener that never answers: the TCP connection opens, the WebSocket
// handshake never completes. Closes on destruction.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    url_ = fmt::format("ws://127.0.0.1:{}", ntohs(a.sin_port));
  }
  ~SilentServer() { close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

TEST_F(RoomTest, CancellingAJoinThatHangsReturnsTheCancellation) {
  SilentServer silent;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto r = Room::NewRoom(ctx, silent.url(), joinToken("sanctuary", "ch"));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errCanceled)) << r.error().message();
}

TEST_F(RoomTest, AJoinThatHangsEndsAtItsOwnTimeLimit) {
  SilentServer silent;
  RoomLimits limits;
  limits.join = 300ms;
  auto r = Room::NewRoom(Context::background(), silent.url(), joinToken("sanctuary", "ch"), limits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            fmt::format("the media server at {} did not answer the join within 0.3 seconds",
                        silent.url()));
}

TEST_F(RoomTest, CancellingTheContextEndsTheSessionAndItsThreads) {
  const std::string room = "chapel", identity = "bridge-ch2";
  // A first session warms up the libraries' own long-lived threads.
  {
    auto warm = Room::NewRoom(Context::background(), server().url(), joinToken(room, "warm-up"));
    ASSERT_TRUE(warm.ok()) << warm.error().message();
    auto t = (*warm)->NewOpusTrack();
    ASSERT_TRUE((*warm)->publish(*t, "warm").ok());
    writeAudio(**t, 200ms);
  }
  std::this_thread::sleep_for(200ms);
  int before = threadCount();

  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto joined = Room::NewRoom(ctx, server().url(), joinToken(room, identity));
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  auto track = (*joined)->NewOpusTrack();
  ASSERT_TRUE(track.ok());
  ASSERT_TRUE((*joined)->publish(*track, "Chapel").ok());
  writeAudio(**track, 500ms);
  ASSERT_FALSE(findParticipant(room, identity).is_null());

  cancel();
  Error err = firstFailedWrite(**track, 2s);
  EXPECT_TRUE(err.is(errCanceled)) << err.message();
  // The server was told: the participant is gone without a leave() call.
  EXPECT_TRUE(eventually([&] { return findParticipant(room, identity).is_null(); }, 2s));

  joined->reset();  // leaves (already done) and joins the session thread
  EXPECT_TRUE(eventually([&] { return threadCount() <= before; }, 20s))
      << threadCount() << " threads, " << before << " before";
}

// The local ports of the UDP sockets this process holds.
std::vector<int> ownUdpPorts() {
  std::set<std::string> inodes;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  std::ifstream udp("/proc/net/udp");
  std::string line;
  std::getline(udp, line);  // heading
  while (std::getline(udp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, st, queues, tr, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
    if (inodes.count(inode))
      ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

TEST_F(RoomTest, StrayDatagramsOfEveryKindAreIgnored) {
  const std::string room = "narthex", identity = "bridge-ch4";
  auto joined = Room::NewRoom(Context::background(), server().url(), joinToken(room, identity));
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  auto track = (*joined)->NewOpusTrack();
  ASSERT_TRUE((*joined)->publish(*track, "Narthex").ok());
  writeAudio(**track, 200ms);

  std::vector<int> ports = ownUdpPorts();
  ASSERT_FALSE(ports.empty());
  std::mt19937 rng{7};
  auto junk = [&](std::vector<uint8_t> head, size_t size) {
    while (head.size() < size) head.push_back(uint8_t(rng()));
    return head;
  };
  std::vector<std::vector<uint8_t>> datagrams = {
      junk({22, 0xfe, 0xfd}, 200),         // a DTLS handshake record
      junk({23, 0xfe, 0xfd, 0, 1}, 100),   // DTLS application data
      junk({21, 0xfe, 0xfd}, 13),          // an alert
      junk({0x80, 200}, 60),               // an SR that won't authenticate
      junk({0x80, 201, 0xff, 0xff}, 8),    // an RR claiming to be long
      junk({0x00, 0x01, 0x00, 0x08}, 28),  // a STUN binding request
      junk({0x80, 111}, 1400),             // RTP to a sender
      junk({}, 1),
      junk({}, 1472),
  };
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  for (int round = 0; round < 20; ++round) {
    for (int port : ports) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (const auto& d : datagrams) {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
    }
  }
  close(fd);
  writeAudio(**track, 500ms);  // every write still succeeds
  EXPECT_FALSE(findParticipant(room, identity).is_null());
  (*joined)->leave();
}

TEST_F(RoomTest, RunningOutOfDescriptorsFailsTheJoinNotTheProgram) {
  {
    // Sessions before the shortage: the shared loops are up.
    auto warm = Room::NewRoom(Context::background(), server().url(), joinToken("crypt", "warm"));
    ASSERT_TRUE(warm.ok()) << warm.error().message();
  }
  // The limit caps descriptor numbers, not their count, so the holes an
  // ended session leaves below the highest open number are plugged first:
  // then exactly the spare ones are free. Returns the plugs to close after.
  auto plugHoles = [] {
    int highest = -1;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    }
    std::vector<int> plugs;
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0 || fd > highest) {
        if (fd >= 0) close(fd);
        return std::make_pair(highest + 1, plugs);
      }
      plugs.push_back(fd);
    }
  };
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  int failures = 0;
  RoomLimits limits;
  limits.publish = 2s;
  // Every count of spare descriptors up to a whole session's worth, so that
  // the shortage falls on each descriptor a join and a publish open.
  for (rlim_t spare = 0; spare <= 12; ++spare) {
    std::this_thread::sleep_for(200ms);  // the last session's sockets close
    auto [inUse, plugs] = plugHoles();
    rlimit low = saved;
    low.rlim_cur = inUse + spare;
    setrlimit(RLIMIT_NOFILE, &low);
    auto r = Room::NewRoom(Context::background(), server().url(),
                        joinToken("crypt", fmt::format("bridge-{}", spare)), limits);
    Error err = r.ok() ? Error() : r.error();
    if (r.ok()) {
      auto track = (*r)->NewOpusTrack();
      err = (*r)->publish(*track, "Crypt");
      (*r)->leave();
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : plugs) close(fd);
    if (!err.ok()) ++failures;
  }
  EXPECT_GT(failures, 0) << "some attempts must have run short of descriptors";
  // Everything works again at once: signalling, ICE, DTLS and SRTP.
  auto after = Room::NewRoom(Context::background(), server().url(), joinToken("crypt", "after"));
  ASSERT_TRUE(after.ok()) << after.error().message();
  auto track = (*after)->NewOpusTrack();
  Error published = (*after)->publish(*track, "Crypt");
  EXPECT_TRUE(published.ok()) << published.message();
  (*after)->leave();
}

}  // namespace
}  // namespace ambrel::rtc
