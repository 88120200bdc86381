// ambrel_bench_floor: the yardstick "floor" of scripts/bench. Not part of the
// program.
//
//   ambrel_bench_floor [--thread-per-feed] SINK_PORT FEEDS FFMPEG [ARG...]
//
// Starts FEEDS copies of the ffmpeg command line FFMPEG ARG... and does, on
// one thread, only the work that sending their packets cannot do without:
// one epoll wait per wake-up over every pipe; for each ready pipe one read,
// the Ogg pages found split off (checksums verified, by libogg as the real
// capture does), an RTP header in front of each page's Opus packet,
// srtp_protect (AES128_CM_SHA1_80, a fixed key) and one sendto from the feed's
// own UDP socket to 127.0.0.1:SINK_PORT. No ICE, DTLS or RTCP.
//
// Prints {"live": FEEDS} once every ffmpeg has started, then answers commands
// on standard input, one a line, like ambrel_publish_bench:
//   mark    forgets the delays measured so far, answers {"marked": true}
//   report  answers with the delays since the last mark and own usage
// The end of standard input kills the ffmpegs and ends the program.
//
// A packet's delay runs from the return of the read that brought its page
// in to the return of its sendto.
//
// With --thread-per-feed each feed has a thread of its own that blocks in
// read instead, as the publisher's captures do: the difference to the one
// thread shows what that shape costs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <ogg/ogg.h>
#include <signal.h>
#include <spawn.h>
#include <srtp2/srtp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr size_t kReadSize = 4096;
constexpr size_t kRtpHeader = 12;
constexpr uint8_t kOpusPayloadType = 111;
constexpr uint32_t kDefaultSamples = 960;  // 20 ms at 48 kHz

// A fixed master key and salt (30 bytes): the cost of the cipher does not
// depend on the key.
uint8_t testKey[30] = {0x3c, 0x11, 0x8a, 0x52, 0x07, 0xe4, 0x9b, 0x6d, 0x21, 0xf0,
                       0x5e, 0x93, 0xc8, 0x2a, 0x71, 0x0d, 0xb6, 0x44, 0x19, 0xef,
                       0x80, 0x37, 0xa2, 0x5b, 0xd9, 0x06, 0x6c, 0xfa, 0x13, 0x98};

int64_t nowNanos() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Feed {
  pid_t pid = -1;
  int pipe = -1;  // ffmpeg's standard output, non-blocking on the one thread
  int sock = -1;  // this feed's UDP socket
  ogg_sync_state sync{};
  srtp_t srtp = nullptr;
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  int64_t granule = -1;  // of the last page sent
  std::atomic<uint64_t> sent{0};
  bool ended = false;
  std::thread thread;  // with --thread-per-feed

  std::mutex mu;                // guards the two below
  std::vector<int64_t> delays;  // nanoseconds, since the last mark
  std::vector<int64_t> sentAt;  // when each of them was sent
  uint64_t errors = 0;          // since the last mark

  void failed() {
    std::lock_guard lock(mu);
    ++errors;
  }
};

std::vector<std::unique_ptr<Feed>> feeds;
sockaddr_in sink{};
int64_t markedAt = 0;
// Delays above this count as slow in the report.
constexpr int64_t kSlow = 5'000'000;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

bool startsWith(const ogg_page& og, const char* magic) {
  const size_t n = std::strlen(magic);
  return size_t(og.body_len) >= n && std::memcmp(og.body, magic, n) == 0;
}

// Sends one page's packet; readAt is when the read that brought it returned.
void sendPage(Feed& f, const ogg_page& og, int64_t readAt) {
  if (og.body_len == 0 || startsWith(og, "OpusHead") || startsWith(og, "OpusTags")) return;
  uint8_t buf[kRtpHeader + 1500 + SRTP_MAX_TRAILER_LEN];
  if (size_t(og.body_len) > 1500) return;
  const int64_t g = ogg_page_granulepos(&og);
  f.timestamp += (f.granule >= 0 && g > f.granule) ? uint32_t(g - f.granule) : kDefaultSamples;
  f.granule = g;
  ++f.seq;
  buf[0] = 0x80;
  buf[1] = kOpusPayloadType;
  buf[2] = uint8_t(f.seq >> 8);
  buf[3] = uint8_t(f.seq);
  buf[4] = uint8_t(f.timestamp >> 24);
  buf[5] = uint8_t(f.timestamp >> 16);
  buf[6] = uint8_t(f.timestamp >> 8);
  buf[7] = uint8_t(f.timestamp);
  buf[8] = uint8_t(f.ssrc >> 24);
  buf[9] = uint8_t(f.ssrc >> 16);
  buf[10] = uint8_t(f.ssrc >> 8);
  buf[11] = uint8_t(f.ssrc);
  std::memcpy(buf + kRtpHeader, og.body, size_t(og.body_len));
  int len = int(kRtpHeader) + int(og.body_len);
  if (srtp_protect(f.srtp, buf, &len) != srtp_err_status_ok) return f.failed();
  if (sendto(f.sock, buf, size_t(len), 0, reinterpret_cast<const sockaddr*>(&sink), sizeof sink) !=
      len) {
    return f.failed();
  }
  const int64_t sentAt = nowNanos();
  {
    std::lock_guard lock(f.mu);
    f.delays.push_back(sentAt - readAt);
    f.sentAt.push_back(sentAt);
  }
  f.sent.fetch_add(1, std::memory_order_relaxed);
}

// One read off f's pipe, then every whole page it completed.
void readFeed(Feed& f) {
  char* at = ogg_sync_buffer(&f.sync, long(kReadSize));
  const ssize_t n = read(f.pipe, at, kReadSize);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    std::fprintf(stderr, "floor: feed %u: ffmpeg's output ended\n", unsigned(f.ssrc & 0xffff));
    f.ended = true;
    close(f.pipe);  // also leaves the epoll set
    f.pipe = -1;
    return;
  }
  const int64_t readAt = nowNanos();
  ogg_sync_wrote(&f.sync, long(n));
  ogg_page og;
  for (;;) {
    const long r = ogg_sync_pageseek(&f.sync, &og);
    if (r > 0) {
      sendPage(f, og, readAt);
    } else if (r < 0) {
      std::fprintf(stderr, "floor: damaged Ogg stream\n");
    } else {
      break;
    }
  }
}

void startFeed(Feed& f, size_t index, char** ffmpegArgv, bool blocking) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (int e = posix_spawnp(&f.pid, ffmpegArgv[0], &actions, nullptr, ffmpegArgv, environ)) {
    errno = e;
    die("ffmpeg");
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  f.pipe = fds[0];
  if (!blocking) fcntl(f.pipe, F_SETFL, fcntl(f.pipe, F_GETFL) | O_NONBLOCK);

  f.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (f.sock < 0) die("socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(f.sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) die("bind");

  ogg_sync_init(&f.sync);
  f.ssrc = 0x5eed0000u + uint32_t(index);
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = ssrc_specific;
  policy.ssrc.value = f.ssrc;
  policy.key = testKey;
  policy.window_size = 1024;
  if (srtp_create(&f.srtp, &policy) != srtp_err_status_ok) {
    std::fprintf(stderr, "floor: srtp_create failed\n");
    std::exit(1);
  }
}

long statusKb(const char* field) {
  FILE* in = std::fopen("/proc/self/status", "r");
  if (in == nullptr) return -1;
  char line[256];
  long value = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      value = std::atol(line + n + 1);
      break;
    }
  }
  std::fclose(in);
  return value;
}

void report() {
  std::vector<int64_t> s;
  uint64_t errors = 0;
  size_t flowing = 0;
  std::string slow;  // [ms since the mark, feed, µs] of each slow packet
  for (size_t i = 0; i < feeds.size(); ++i) {
    Feed& f = *feeds[i];
    std::lock_guard lock(f.mu);
    s.insert(s.end(), f.delays.begin(), f.delays.end());
    errors += f.errors;
    flowing += f.sent > 0 ? 1 : 0;
    for (size_t k = 0; k < f.delays.size(); ++k) {
      if (f.delays[k] <= kSlow) continue;
      char item[64];
      std::snprintf(item, sizeof item, "%s[%lld,%zu,%lld]", slow.empty() ? "" : ",",
                    static_cast<long long>((f.sentAt[k] - markedAt) / 1000000), i,
                    static_cast<long long>(f.delays[k] / 1000));
      slow += item;
    }
  }
  std::sort(s.begin(), s.end());
  auto at = [&s](double p) {
    if (s.empty()) return 0.0;
    size_t i = std::min(size_t(p * double(s.size() - 1) + 0.5), s.size() - 1);
    return double(s[i]) / 1000.0;
  };
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf(
      "{\"delay_us\":{\"count\":%zu,\"p50\":%.1f,\"p99\":%.1f,\"max\":%.1f,\"failed\":%llu,"
      "\"slow\":[%s]},"
      "\"flowing\":%zu,\"cpu_s\":%.3f,\"hwm_kb\":%ld,\"rss_kb\":%ld}\n",
      s.size(), at(0.50), at(0.99), s.empty() ? 0.0 : double(s.back()) / 1000.0,
      static_cast<unsigned long long>(errors), slow.c_str(), flowing, cpu, statusKb("VmHWM"),
      statusKb("VmRSS"));
  std::fflush(stdout);
}

// Reads standard input and runs the complete command lines in it; false at
// the end of input.
bool readCommands(std::string& pending) {
  char buf[256];
  const ssize_t n = read(0, buf, sizeof buf);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  pending.append(buf, size_t(n));
  for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
    const std::string cmd = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (cmd == "mark") {
      markedAt = nowNanos();
      for (auto& f : feeds) {
        std::lock_guard lock(f->mu);
        f->delays.clear();
        f->sentAt.clear();
        f->errors = 0;
      }
      std::printf("{\"marked\":true}\n");
      std::fflush(stdout);
    } else if (cmd == "report") {
      report();
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool threadPerFeed = argc > 1 && std::strcmp(argv[1], "--thread-per-feed") == 0;
  if (threadPerFeed) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: ambrel_bench_floor [--thread-per-feed] SINK_PORT FEEDS FFMPEG [ARG...]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  if (port <= 0 || port > 65535 || count <= 0) {
    std::fprintf(stderr, "floor: bad port or feed count\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  sink.sin_family = AF_INET;
  sink.sin_port = htons(uint16_t(port));
  sink.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (srtp_init() != srtp_err_status_ok) {
    std::fprintf(stderr, "floor: srtp_init failed\n");
    return 1;
  }

  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  for (size_t i = 0; i < size_t(count); ++i) {
    auto f = std::make_unique<Feed>();
    f->delays.reserve(50 * 60);
    f->sentAt.reserve(50 * 60);
    startFeed(*f, i, argv + 3, threadPerFeed);
    if (threadPerFeed) {
      f->thread = std::thread([f = f.get()] {
        while (!f->ended) readFeed(*f);
      });
    } else {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      if (epoll_ctl(ep, EPOLL_CTL_ADD, f->pipe, &ev) != 0) die("epoll_ctl");
    }
    feeds.push_back(std::move(f));
  }
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  epoll_event in{};
  in.events = EPOLLIN;
  in.data.u64 = UINT64_MAX;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, 0, &in) != 0) die("epoll_ctl");
  std::printf("{\"live\":%d}\n", count);
  std::fflush(stdout);

  std::string pending;
  std::vector<epoll_event> ready(feeds.size() + 1);
  for (bool running = true; running;) {
    const int n = epoll_wait(ep, ready.data(), int(ready.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      if (ready[size_t(i)].data.u64 == UINT64_MAX) {
        running = readCommands(pending);
      } else {
        Feed& f = *feeds[ready[size_t(i)].data.u64];
        if (!f.ended) readFeed(f);
      }
    }
  }

  // Killing the ffmpegs ends their pipes, and with them the feeds' threads.
  for (auto& f : feeds) {
    if (f->pid > 0) kill(f->pid, SIGKILL);
  }
  for (auto& f : feeds) {
    if (f->thread.joinable()) f->thread.join();
    if (f->pid > 0) waitpid(f->pid, nullptr, 0);
    if (f->pipe >= 0) close(f->pipe);
    close(f->sock);
    srtp_dealloc(f->srtp);
    ogg_sync_clear(&f->sync);
  }
  close(ep);
  srtp_shutdown();
  return 0;
}
