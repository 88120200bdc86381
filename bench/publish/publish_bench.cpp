// ambrel_publish_bench: runs the feed publisher on its own, for scripts/bench.
// Not part of the program.
//
//   ambrel_publish_bench --ffmpeg-args INPUT CHANNEL
//       prints, as a JSON array, the ffmpeg command line a capture of CHANNEL
//       of INPUT runs (the tool found on PATH, then its arguments).
//
//   ambrel_publish_bench
//       reads one JSON line on standard input:
//         {"url": "ws://...", "device": "...", "levels": true,
//          "feeds": [{"room": "...", "token": "...", "label": "...", "channel": 1}]}
//       ("levels": false: the feeds measure no levels; true when left out;
//       "redundancy": N: earlier frames per RED packet, 0 for plain Opus; the
//       program's own when left out; "onsets": true: each feed also decodes
//       its packets to find the onsets of a click train and notes the times
//       of every packet; "pace": false: the feeds send each packet as it
//       comes, not evenly on their own clock; "levels_shown": true: the
//       feeds measure their levels in detail, as while the settings page
//       shows them, which asks for them every second),
//       starts those feeds, prints {"live": N} once all are live (or
//       {"failed": ...} after 60 seconds), then answers commands, one a line:
//         mark    forgets the delays measured so far, answers {"marked": true}
//         report  answers with the delays since the last mark and own usage
//         packets answers, with "onsets" on, with the packets since the last
//                 mark: {"packets": [[N, READ, SENT], ...], "onsets": [[N,
//                 SAMPLE, READ, SENT], ...]}: N counts the capture's packets
//                 from 0, READ and SENT are CLOCK_MONOTONIC nanoseconds, an
//                 onset's SAMPLE is where in its packet's decoded 960 it begins
//       The end of standard input stops the feeds and ends the program.
//
// The delay of a packet runs from the moment the capture hands over its Ogg
// page, just read off ffmpeg's pipe (so that it includes the pacing's hold),
// to the return of Track::writeSample,
// which has encrypted the packet and handed it to the socket by then (the
// publisher's Sent; its level is measured after that).
#include <opus/opus.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <utility>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/task_group.h"
#include "capture/capture.h"
#include "capture/tools.h"
#include "publish/publisher.h"

using namespace ambrel;
using namespace std::chrono_literals;

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The packets of one capture run: their delays since the last mark, in
// nanoseconds. Written by the capture's thread, read on report.
struct Watch {
  std::mutex mu;
  std::vector<int64_t> delays;
  std::vector<int64_t> sentAt;       // when each of them was sent
  uint64_t failed = 0;               // writes that returned an error since the last mark
  std::atomic<bool> flowing{false};  // a write of it has succeeded
  // With onsets on: [N, READ, SENT] of each packet and [N, SAMPLE, READ,
  // SENT] of each packet where an onset begins, since the last mark.
  std::vector<std::array<int64_t, 3>> packets;
  std::vector<std::array<int64_t, 4>> onsets;

  void add(int64_t at, int64_t d, bool ok) {
    std::lock_guard lock(mu);
    if (ok) {
      delays.push_back(d);
      sentAt.push_back(at);
    } else {
      ++failed;
    }
  }
};

// Delays above this count as slow in the report.
constexpr int64_t kSlow = 5'000'000;
int64_t markedAt = 0;  // nanoseconds; guarded by watchesMu

std::mutex watchesMu;
std::vector<std::shared_ptr<Watch>> watches;  // one per capture run, kept to the end

std::shared_ptr<Watch> newWatch() {
  auto w = std::make_shared<Watch>();
  w->delays.reserve(4096);
  w->sentAt.reserve(4096);
  std::lock_guard lock(watchesMu);
  watches.push_back(w);
  return w;
}

std::vector<std::shared_ptr<Watch>> allWatches() {
  std::lock_guard lock(watchesMu);
  return watches;
}

int64_t percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = size_t(p * double(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

void mark() {
  {
    std::lock_guard lock(watchesMu);
    markedAt = nowNanos();
  }
  for (auto& w : allWatches()) {
    std::lock_guard lock(w->mu);
    w->delays.clear();
    w->sentAt.clear();
    w->failed = 0;
    w->packets.clear();
    w->onsets.clear();
  }
}

Json report() {
  std::vector<int64_t> all;
  uint64_t failed = 0;
  size_t flowing = 0;
  Json slow = Json::array();  // [ms since the mark, feed, µs] of each slow packet
  const auto watched = allWatches();
  int64_t since = 0;
  {
    std::lock_guard lock(watchesMu);
    since = markedAt;
  }
  for (size_t i = 0; i < watched.size(); ++i) {
    auto& w = watched[i];
    if (w->flowing) ++flowing;
    std::lock_guard lock(w->mu);
    all.insert(all.end(), w->delays.begin(), w->delays.end());
    failed += w->failed;
    for (size_t k = 0; k < w->delays.size(); ++k) {
      if (w->delays[k] > kSlow) {
        slow.push_back(Json::array({(w->sentAt[k] - since) / 1000000, i, w->delays[k] / 1000}));
      }
    }
  }
  std::sort(all.begin(), all.end());
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return Json{{"delay_us", Json{{"count", all.size()},
                                {"p50", percentile(all, 0.50) / 1000.0},
                                {"p99", percentile(all, 0.99) / 1000.0},
                                {"max", all.empty() ? 0.0 : all.back() / 1000.0},
                                {"failed", failed},
                                {"slow", slow}}},
              {"flowing", flowing},
              {"cpu_s", secs(ru.ru_utime) + secs(ru.ru_stime)},
              {"hwm_kb", statusKb("VmHWM")},
              {"rss_kb", statusKb("VmRSS")}};
}

Json packetsReport() {
  Json packets = Json::array();
  Json onsets = Json::array();
  for (auto& w : allWatches()) {
    std::lock_guard lock(w->mu);
    for (const auto& p : w->packets) packets.push_back(Json::array({p[0], p[1], p[2]}));
    for (const auto& o : w->onsets) onsets.push_back(Json::array({o[0], o[1], o[2], o[3]}));
  }
  return Json{{"packets", packets}, {"onsets", onsets}};
}

// Finds the onsets of a click train in a feed's decoded packets: a sample
// above a tenth of full scale 200 ms or more after the last such.
class OnsetFinder {
 public:
  OnsetFinder() {
    int err = 0;
    decoder_ = opus_decoder_create(48000, 1, &err);
  }
  ~OnsetFinder() {
    if (decoder_) opus_decoder_destroy(decoder_);
  }
  OnsetFinder(const OnsetFinder&) = delete;
  OnsetFinder& operator=(const OnsetFinder&) = delete;

  // Where in packet's decoded samples an onset begins, or -1.
  int find(const std::vector<uint8_t>& packet) {
    if (!decoder_) return -1;
    std::array<opus_int16, 5760> pcm{};
    int n = opus_decode(decoder_, packet.data(), opus_int32(packet.size()), pcm.data(),
                        int(pcm.size()), 0);
    int found = -1;
    for (int i = 0; i < n; ++i, ++sinceLoud_) {
      if (std::abs(int(pcm[size_t(i)])) <= 3277) continue;
      if (sinceLoud_ >= 9600 && found < 0) found = i;
      sinceLoud_ = 0;
    }
    return found;
  }

 private:
  OpusDecoder* decoder_ = nullptr;
  int64_t sinceLoud_ = 9600;  // samples since the last loud one
};

bool findOnsets = false;  // set before the feeds start

void say(const Json& j) {
  std::cout << compactJSON(j) << std::endl;
}

int printFFmpegArgs(const std::string& input, int channel) {
  Json args = Json::array();
  args.push_back(findTool("ffmpeg"));
  for (const auto& a :
       captureArgs({"-f", "dshow", "-audio_buffer_size", "20", "-i", "audio=" + input}, channel)) {
    args.push_back(a);
  }
  say(args);
  return 0;
}

// When the publisher last handed a packet of this thread's feed to the socket.
thread_local int64_t sentAtHere = 0;

// The standard capture, timing each packet from its hand-over by the capture
// to the return of the publisher's write.
Error timedCapture(const ContextPtr& ctx, const std::string& input, int channel,
                   const OpusCallback& cb) {
  // Names the feed's thread, for the bench's CPU by thread name.
  pthread_setname_np(pthread_self(), "feed");
  auto w = newWatch();
  auto onsets = findOnsets ? std::make_shared<OnsetFinder>() : nullptr;
  int64_t count = 0;
  return Capture(ctx, input, channel, [&cb, w, onsets, &count](OpusPacket pkt) {
    const int64_t readAt = nowNanos();
    const int onset = onsets ? onsets->find(pkt.Data) : -1;
    sentAtHere = 0;
    Error err = cb(std::move(pkt));
    const int64_t sentAt = sentAtHere != 0 ? sentAtHere : nowNanos();
    w->add(sentAt, sentAt - readAt, err.ok());
    if (onsets) {
      std::lock_guard lock(w->mu);
      w->packets.push_back({count, readAt, sentAt});
      if (onset >= 0) w->onsets.push_back({count, onset, readAt, sentAt});
    }
    ++count;
    if (err.ok() && !w->flowing.load(std::memory_order_relaxed)) w->flowing = true;
    return err;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--ffmpeg-args") {
    return printFFmpegArgs(argv[2], std::atoi(argv[3]));
  }
  if (argc != 1) {
    std::cerr << "usage: ambrel_publish_bench [--ffmpeg-args INPUT CHANNEL]\n";
    return 2;
  }

  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  auto doc = parseFirstJSON(line);
  if (!doc.ok()) {
    std::cerr << doc.error().message() << "\n";
    return 2;
  }
  const Json& cfg = *doc;
  const std::string url = cfg.value("url", "");
  const std::string device = cfg.value("device", "");
  std::vector<FeedPlan> plan;
  for (const auto& f : cfg.value("feeds", Json::array())) {
    FeedPlan p;
    p.Room = f.value("room", "");
    p.Token = f.value("token", "");
    p.Label = f.value("label", "");
    p.FeedID = p.Room;
    p.DanteChannel = f.value("channel", 1);
    plan.push_back(p);
  }

  Publisher::Options options;
  options.levels = cfg.value("levels", true);
  options.redundancy = cfg.value("redundancy", rtc::kRedundantFrames);
  options.sent = [] { sentAtHere = nowNanos(); };
  options.pace = cfg.value("pace", true);
  findOnsets = cfg.value("onsets", false);
  Publisher pub(std::move(options));
  pub.ServerURL = [url] { return url; };
  pub.Device = [device] { return device; };
  pub.Capture = &timedCapture;

  auto [ctx, cancel] = Context::withCancel(Context::background());
  TaskGroup page(ctx);
  if (cfg.value("levels_shown", false)) {
    Error err = page.spawn("page", [&pub](const ContextPtr& c) {
      do pub.levelsShown();
      while (sleepFor(c, 1s));
    });
    if (!err.ok()) {
      std::cerr << err.message() << "\n";
      return 2;
    }
  }
  pub.Apply(ctx, plan);

  const auto giveUp = Clock::now() + 60s;
  for (;;) {
    auto rows = pub.Status();
    size_t live = std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.Live; });
    if (live == plan.size()) {
      say(Json{{"live", live}});
      break;
    }
    if (Clock::now() > giveUp) {
      Json errs = Json::array();
      for (auto& r : rows) {
        if (!r.Live) errs.push_back(r.Label + ": " + r.Error);
      }
      say(Json{{"failed", plan.size() - live}, {"errors", errs}});
      break;
    }
    std::this_thread::sleep_for(50ms);
  }

  while (std::getline(std::cin, line)) {
    if (line == "mark") {
      mark();
      say(Json{{"marked", true}});
    } else if (line == "report") {
      say(report());
    } else if (line == "packets") {
      say(packetsReport());
    }
  }

  // Stopping: every feed leaves its room; give up after 15 seconds.
  std::thread([] {
    std::this_thread::sleep_for(15s);
    std::_Exit(3);
  }).detach();
  cancel();
  pub.Wait();
  return 0;
}
