// ambrel_publish_bench: runs the feed publisher on its own, for scripts/bench.
// Not part of the program.
//
//   ambrel_publish_bench --ffmpeg-args INPUT CHANNEL
//       prints, as a JSON array, the ffmpeg command line a capture of CHANNEL
//       of INPUT runs (the tool found on PATH, then its arguments).
//
//   ambrel_publish_bench
//       reads one JSON line on standard input:
//         {"url": "ws://...", "device": "...", "delay": true,
//          "feeds": [{"room": "...", "token": "...", "label": "...", "channel": 1}]}
//       starts those feeds, prints {"live": N} once all are live (or
//       {"failed": ...} after 60 seconds), then answers commands, one a line:
//         mark    forgets the delays measured so far, answers {"marked": true}
//         report  answers with the delays since the last mark and own usage
//       The end of standard input stops the feeds and ends the program.
//
// With "delay" on, every packet's delay is measured from the moment its Ogg
// page has been read off ffmpeg's pipe to the moment its RTP packet reaches
// the network sink inside webrtcbin, by matching RTP timestamps.
#include <gst/gst.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "capture/capture.h"
#include "capture/tools.h"
#include "publish/publisher.h"
#include "rtc/room.h"

using namespace ambrel;
using namespace std::chrono_literals;

namespace {

constexpr int kOpusPayloadType = 111;  // as the room client offers it

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When the packet being written on this thread was read off the pipe.
thread_local int64_t tReadAt = 0;

// The delays measured so far, in nanoseconds.
struct Delays {
  std::mutex mu;
  std::vector<int64_t> samples;  // to the network sink
  std::vector<int64_t> payloaded;  // to the payloader's output, on the way
  std::vector<int64_t> lead;  // how far a packet's timestamp is ahead of its pipeline's clock
  int pacing = -1;  // whether webrtcbin's clocksync waits for the clock; -1 unknown
  uint64_t written = 0;  // packets written since the last mark

  void add(std::vector<int64_t>& to, int64_t d) {
    std::lock_guard lock(mu);
    to.push_back(d);
  }
} delays;

// One track's pipeline as seen by the probes.
struct Watched {
  GstElement* source = nullptr;
  bool attached = false;
  std::mutex mu;
  std::unordered_map<uint64_t, int64_t> byPts;     // pts -> read time
  std::unordered_map<uint32_t, int64_t> byRtpTime; // RTP timestamp -> read time
  int64_t lastSweep = 0;
  std::atomic<bool> flowing{false};  // a packet of it has left

  // Forgets entries that never got matched (packets dropped before the
  // media connection was up).
  void sweep(int64_t now) {
    if (now - lastSweep < 2'000'000'000) return;
    lastSweep = now;
    auto old = [now](const auto& kv) { return now - kv.second > 2'000'000'000; };
    std::erase_if(byPts, old);
    std::erase_if(byRtpTime, old);
  }
};

std::mutex watchedMu;
std::map<void*, std::unique_ptr<Watched>> watched;  // by source element

bool readRtp(const GstBuffer* buf, uint32_t& rtpTime) {
  uint8_t head[8];
  if (gst_buffer_extract(const_cast<GstBuffer*>(buf), 0, head, sizeof head) != sizeof head) {
    return false;
  }
  if ((head[0] & 0xC0) != 0x80 || (head[1] & 0x7F) != kOpusPayloadType) return false;
  rtpTime = uint32_t(head[4]) << 24 | uint32_t(head[5]) << 16 | uint32_t(head[6]) << 8 | head[7];
  return true;
}

// Payloader output: ties each packet's RTP timestamp to its read time.
GstPadProbeReturn onPayloaded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* w = static_cast<Watched*>(data);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  uint32_t ts = 0;
  if (buf == nullptr || !readRtp(buf, ts)) return GST_PAD_PROBE_OK;
  const int64_t now = nowNanos();
  int64_t readAt = 0;
  {
    std::lock_guard lock(w->mu);
    auto it = w->byPts.find(GST_BUFFER_PTS(buf));
    if (it == w->byPts.end()) return GST_PAD_PROBE_OK;
    readAt = it->second;
    w->byRtpTime[ts] = readAt;
    w->byPts.erase(it);
  }
  delays.add(delays.payloaded, now - readAt);
  return GST_PAD_PROBE_OK;
}

void atSink(Watched* w, GstBuffer* buf, int64_t now) {
  uint32_t ts = 0;
  if (!readRtp(buf, ts)) return;
  int64_t readAt = 0;
  {
    std::lock_guard lock(w->mu);
    auto it = w->byRtpTime.find(ts);
    if (it == w->byRtpTime.end()) return;
    readAt = it->second;
    w->byRtpTime.erase(it);
  }
  w->flowing = true;
  delays.add(delays.samples, now - readAt);
}

// The network sink's input: the packet leaves webrtcbin here.
GstPadProbeReturn onLeaving(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const int64_t now = nowNanos();
  auto* w = static_cast<Watched*>(data);
  if (GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info)) {
    atSink(w, buf, now);
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
      atSink(w, gst_buffer_list_get(list, i), now);
    }
  }
  return GST_PAD_PROBE_OK;
}

// The first element made by the factory called name inside pipeline, or null.
GstElement* findByFactory(GstElement* pipeline, const std::string& name) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  GstElement* found = nullptr;
  bool more = true;
  while (more && found == nullptr) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* el = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(el);
        if (f != nullptr &&
            gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) == name) {
          found = GST_ELEMENT(gst_object_ref(el));
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        more = false;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// Puts the two probes on the pipeline of w's source, once it has both ends.
void attach(Watched* w) {
  GstObject* pipeline = gst_object_get_parent(GST_OBJECT(w->source));
  if (pipeline == nullptr) return;
  GstElement* sink = findByFactory(GST_ELEMENT(pipeline), "nicesink");
  GstPad* srcPad = gst_element_get_static_pad(w->source, "src");
  GstPad* payIn = srcPad ? gst_pad_get_peer(srcPad) : nullptr;
  GstElement* pay = payIn ? gst_pad_get_parent_element(payIn) : nullptr;
  GstPad* payOut = pay ? gst_element_get_static_pad(pay, "src") : nullptr;
  if (sink != nullptr && payOut != nullptr) {
    GstPad* sinkIn = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(payOut, GST_PAD_PROBE_TYPE_BUFFER, &onPayloaded, w, nullptr);
    gst_pad_add_probe(sinkIn, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER |
                                              GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &onLeaving, w, nullptr);
    gst_object_unref(sinkIn);
    // webrtcbin may hold packets back until the clock reaches their time.
    if (GstElement* pacer = findByFactory(GST_ELEMENT(pipeline), "clocksync")) {
      gboolean sync = FALSE;
      g_object_get(pacer, "sync", &sync, nullptr);
      std::lock_guard lock(delays.mu);
      delays.pacing = sync ? 1 : 0;
      gst_object_unref(pacer);
    }
    w->attached = true;
  }
  if (payOut) gst_object_unref(payOut);
  if (pay) gst_object_unref(pay);
  if (payIn) gst_object_unref(payIn);
  if (srcPad) gst_object_unref(srcPad);
  if (sink) gst_object_unref(sink);
  gst_object_unref(pipeline);
}

// Called by the room client on the writer's thread before each push.
void onWrite(void* source, uint64_t pts) {
  const int64_t now = nowNanos();
  const int64_t readAt = tReadAt != 0 ? tReadAt : now;
  Watched* w = nullptr;
  {
    std::lock_guard lock(watchedMu);
    auto& slot = watched[source];
    if (!slot) {
      slot = std::make_unique<Watched>();
      slot->source = GST_ELEMENT(source);
    }
    w = slot.get();
  }
  if (!w->attached) attach(w);
  int64_t lead = 0;
  if (GstClock* clock = gst_element_get_clock(w->source)) {
    const GstClockTime running =
        gst_clock_get_time(clock) - gst_element_get_base_time(w->source);
    lead = int64_t(pts) - int64_t(running);
    gst_object_unref(clock);
  }
  {
    std::lock_guard lock(w->mu);
    w->byPts[pts] = readAt;
    w->sweep(now);
  }
  std::lock_guard lock(delays.mu);
  ++delays.written;
  delays.lead.push_back(lead);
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

// count, p50, p99 and max of samples (nanoseconds), in microseconds.
Json summary(std::vector<int64_t> s) {
  std::sort(s.begin(), s.end());
  return Json{{"count", s.size()},
              {"p50", percentile(s, 0.50) / 1000.0},
              {"p99", percentile(s, 0.99) / 1000.0},
              {"max", s.empty() ? 0.0 : s.back() / 1000.0}};
}

// How many tracks have had a packet leave so far.
size_t flowingTracks() {
  std::lock_guard lock(watchedMu);
  return size_t(std::count_if(watched.begin(), watched.end(),
                              [](const auto& kv) { return kv.second->flowing.load(); }));
}

Json report() {
  Json toSink, toPay, lead;
  uint64_t written = 0;
  int pacing = -1;
  {
    std::lock_guard lock(delays.mu);
    toSink = summary(delays.samples);
    toPay = summary(delays.payloaded);
    lead = summary(delays.lead);
    pacing = delays.pacing;
    written = delays.written;
  }
  toSink["written"] = written;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return Json{{"delay_us", toSink},
              {"payloaded_us", toPay},
              {"lead_us", lead},
              {"paced", pacing},
              {"flowing", flowingTracks()},
              {"cpu_s", secs(ru.ru_utime) + secs(ru.ru_stime)},
              {"hwm_kb", statusKb("VmHWM")},
              {"rss_kb", statusKb("VmRSS")}};
}

void say(const Json& j) { std::cout << compactJSON(j) << std::endl; }

int printFFmpegArgs(const std::string& input, int channel) {
  Json args = Json::array();
  args.push_back(findTool("ffmpeg"));
  for (const auto& a : captureArgs({"-f", "dshow", "-audio_buffer_size", "20", "-i",
                                    "audio=" + input},
                                   channel)) {
    args.push_back(a);
  }
  say(args);
  return 0;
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
  if (cfg.value("delay", false)) rtc::setWriteProbe(&onWrite);

  Publisher pub;
  pub.ServerURL = [url] { return url; };
  pub.Device = [device] { return device; };
  pub.Capture = [](const ContextPtr& ctx, const std::string& input, int channel,
                   const OpusCallback& cb) {
    return Capture(ctx, input, channel, [&cb](OpusPacket pkt) {
      tReadAt = nowNanos();
      return cb(std::move(pkt));
    });
  };

  auto [ctx, cancel] = Context::withCancel(Context::background());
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
      {
        std::lock_guard lock(delays.mu);
        delays.samples.clear();
        delays.payloaded.clear();
        delays.lead.clear();
        delays.written = 0;
      }
      say(Json{{"marked", true}});
    } else if (line == "report") {
      say(report());
    }
  }

  // Stopping: every feed leaves its room; give up after 15 seconds.
  std::thread([] {
    std::this_thread::sleep_for(15s);
    std::_Exit(3);
  }).detach();
  cancel();
  pub.Wait();
  rtc::setWriteProbe(nullptr);
  return 0;
}
