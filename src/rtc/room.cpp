#include "rtc/room.h"

#define GST_USE_UNSTABLE_API 1  // webrtcbin's headers ask for it
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/json.h"
#include "rtc/livekit_signal.pb.h"
#include "rtc/signal_text.h"

#ifndef AMBREL_VERSION
#define AMBREL_VERSION "0"
#endif

namespace ambrel::rtc {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr int kClientProtocol = 17;
constexpr int kOpusPayloadType = 111;
// Packets kept while the media connection is being set up (about one
// second of 64 kbit/s audio); older ones are dropped beyond that.
constexpr guint64 kBacklogBytes = 8 * 1024;
// How long publish() waits for webrtcbin to produce its offer.
constexpr auto kOfferTimeout = 5s;

const Error errLeft("the room was left");

void initGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string randomHex(size_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "0123456789abcdef"[rng() % 16];
  return s;
}

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits for a GstPromise to be answered, with a time limit.
struct PromiseWait {
  std::mutex mu;
  std::condition_variable cv;
  bool replied = false;

  static void changed(GstPromise*, gpointer data) {
    auto* w = static_cast<std::shared_ptr<PromiseWait>*>(data);
    std::lock_guard lock((*w)->mu);
    (*w)->replied = true;
    (*w)->cv.notify_all();
  }
  static void release(gpointer data) {
    delete static_cast<std::shared_ptr<PromiseWait>*>(data);
  }
};

// Tells a clocksync element (webrtcbin has one per sending stream) to let
// packets through at once instead of holding them until their timestamp.
void unpace(GstElement* element) {
  GstElementFactory* f = gst_element_get_factory(element);
  if (f && std::string_view(GST_OBJECT_NAME(f)) == "clocksync")
    g_object_set(element, "sync", FALSE, nullptr);
}

// A GstPromise whose reply can be waited for with a time limit.
class TimedPromise {
 public:
  TimedPromise() : wait_(std::make_shared<PromiseWait>()) {
    promise_ = gst_promise_new_with_change_func(
        &PromiseWait::changed, new std::shared_ptr<PromiseWait>(wait_),
        &PromiseWait::release);
  }
  // A promise still pending when we let go is interrupted first: GStreamer
  // complains when a pending promise is freed, and a late reply to an
  // interrupted one is simply dropped.
  ~TimedPromise() {
    gst_promise_interrupt(promise_);
    gst_promise_unref(promise_);
  }
  GstPromise* get() { return promise_; }
  // The reply once answered within d, else nullptr (also as soon as stop()
  // says so). The reply is owned by the promise.
  const GstStructure* waitReply(Clock::duration d,
                                const std::function<bool()>& stop) {
    auto deadline = Clock::now() + d;
    std::unique_lock lock(wait_->mu);
    while (!wait_->replied) {
      if (Clock::now() >= deadline || stop()) return nullptr;
      wait_->cv.wait_for(lock, 50ms);
    }
    lock.unlock();
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
      return nullptr;
    }
    return gst_promise_get_reply(promise_);
  }
  TimedPromise(const TimedPromise&) = delete;
  TimedPromise& operator=(const TimedPromise&) = delete;

 private:
  std::shared_ptr<PromiseWait> wait_;
  GstPromise* promise_;
};

std::string promiseError(const GstStructure* reply) {
  if (reply == nullptr) return "";
  GError* err = nullptr;
  if (gst_structure_has_field(reply, "error")) {
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
  }
  if (err == nullptr) return "";
  std::string msg = err->message;
  g_error_free(err);
  return msg;
}

// Drops the format-parameter and RTCP-feedback lines of every media section:
// the track is offered as bare OPUS/48000/2.
void stripCodecExtras(GstSDPMessage* sdp) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      std::string_view key = attr->key ? attr->key : "";
      if (key == "fmtp" || key == "rtcp-fb") {
        gst_sdp_media_remove_attribute(media, a);
      }
    }
  }
}

// The mid of the first media section, and the track id of its msid, if any.
void readFirstMedia(const GstSDPMessage* sdp, std::string& mid,
                    std::string& msidTrack) {
  if (gst_sdp_message_medias_len(sdp) == 0) return;
  const GstSDPMedia* media = gst_sdp_message_get_media(sdp, 0);
  if (const char* v = gst_sdp_media_get_attribute_val(media, "mid")) mid = v;
  auto trackOf = [](std::string_view msid) {
    size_t sp = msid.find(' ');
    return sp == std::string_view::npos ? std::string()
                                        : std::string(msid.substr(sp + 1));
  };
  if (const char* v = gst_sdp_media_get_attribute_val(media, "msid")) {
    msidTrack = trackOf(v);
    if (!msidTrack.empty()) return;
  }
  for (guint i = 0;; ++i) {
    const char* v = gst_sdp_media_get_attribute_val_n(media, "ssrc", i);
    if (v == nullptr) break;
    std::string_view line = v;
    size_t at = line.find(" msid:");
    if (at != std::string_view::npos) {
      msidTrack = trackOf(line.substr(at + 6));
      if (!msidTrack.empty()) return;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

struct Track::State {
  GstElement* appsrc = nullptr;  // our reference
  // Set once by publish(); read by the writer.
  std::mutex mu;
  std::weak_ptr<RoomSession> session;
  bool published = false;
  bool claimed = false;  // handed to a publish() already
  // Writer-only: the running time of the first sample and the sum of the
  // durations written since.
  std::optional<GstClockTime> base;
  GstClockTime written = 0;

  ~State() {
    if (appsrc) gst_object_unref(appsrc);
  }
};

Track::Track() : state_(std::make_shared<State>()) {}
Track::~Track() = default;

// One room session: the signalling socket and its thread, the media
// pipeline, and the state that the caller's thread waits on.
//
// Threads: the session thread runs the io_context; every socket operation,
// timer and protocol decision happens there. GStreamer threads only post
// work to it. Caller threads (join, publish, leave, writes) read the shared
// state under mu_ and post requests.
class RoomSession : public std::enable_shared_from_this<RoomSession> {
 public:
  RoomSession(std::string url, std::string token)
      : url_(std::move(url)), token_(std::move(token)) {}

  ~RoomSession() { stopThread(); }

  Error join(const ContextPtr& ctx);
  Error publish(const std::shared_ptr<Track>& track, const std::string& name);
  // Starts leaving (from any thread); why is what later writes report.
  void requestLeave(Error why);
  // Leaves and waits for the session thread to end.
  void close();

  Error endError() {
    std::lock_guard lock(mu_);
    return endErr_;
  }
  GstClockTime runningTime();

 private:
  // --- session thread ---
  void onConnected(const beast::error_code& ec);
  void onHandshake(const beast::error_code& ec);
  void readNext();
  void onMessage(const livekit::SignalResponse& msg);
  void send(const livekit::SignalRequest& req);
  void writeNext();
  void schedulePing();
  void startLeave(Error why);
  void finish(Error why);
  void teardownMedia();
  void sendLocalCandidate(guint mline, const std::string& candidate);
  void addRemoteCandidate(const std::string& init);
  void setAnswer(const std::string& sdp);
  std::string refusedText();

  // --- GStreamer threads ---
  static void onIceCandidate(GstElement*, guint mline, gchar* candidate,
                             gpointer data);
  static void onStateChanged(GObject* obj, GParamSpec*, gpointer data);
  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer data);
  static void dropWeak(gpointer data, GClosure*) {
    delete static_cast<std::weak_ptr<RoomSession>*>(data);
  }
  gpointer weakData() { return new std::weak_ptr<RoomSession>(weak_from_this()); }
  static std::shared_ptr<RoomSession> fromData(gpointer data) {
    return static_cast<std::weak_ptr<RoomSession>*>(data)->lock();
  }
  // Runs fn on the session thread, unless the session is gone by then.
  void post(std::function<void()> fn) {
    net::post(io_, [weak = weak_from_this(), fn = std::move(fn)] {
      if (auto self = weak.lock()) fn();
    });
  }

  void stopThread();

  const std::string url_;
  const std::string token_;
  ServerAddress addr_;

  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread thread_;
  std::mutex threadMu_;  // guards joining thread_

  // Session thread only.
  tcp::resolver resolver_{io_};
  websocket::stream<beast::tcp_stream> ws_{io_};
  websocket::response_type response_;
  beast::flat_buffer readBuf_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool open_ = false;     // the WebSocket is up
  bool leaving_ = false;  // our leave was sent
  bool finished_ = false;
  net::steady_timer pingTimer_{io_};
  net::steady_timer leaveTimer_{io_};
  std::chrono::seconds pingInterval_{5}, pingTimeout_{15};
  Clock::time_point lastPong_;
  int64_t rttMillis_ = 0;
  bool offerSent_ = false;
  std::vector<std::pair<guint, std::string>> heldCandidates_;
  std::string mid_;
  Error leaveWhy_;

  // Shared with caller threads, guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool joined_ = false;
  Error endErr_;  // set once the session is over (or the join failed)
  bool canPublish_ = true;
  bool opusEnabled_ = true;
  std::string pendingCid_;
  bool trackAccepted_ = false;
  Error publishErr_;
  GstElement* pipeline_ = nullptr;  // owned; released on the session thread
  GstElement* webrtc_ = nullptr;    // borrowed from pipeline_
};

// ---------------------------------------------------------------------------
// Joining

Error RoomSession::join(const ContextPtr& ctx) {
  auto addr = parseServerAddress(url_);
  if (!addr.ok()) return addr.error();
  addr_ = *addr;

  livekit::JoinRequest jr;
  auto* info = jr.mutable_client_info();
  info->set_sdk(livekit::ClientInfo::CPP);
  info->set_version(AMBREL_VERSION);
  info->set_protocol(kClientProtocol);
  info->set_device_model("Ambrel");
  jr.mutable_connection_settings()->set_auto_subscribe(false);
  livekit::WrappedJoinRequest wrapped;
  wrapped.set_compression(livekit::WrappedJoinRequest::NONE);
  wrapped.set_join_request(jr.SerializeAsString());
  std::string target = addr_.path + "/rtc/v1?join_request=" +
                       queryEscape(base64UrlPadded(wrapped.SerializeAsString()));

  auto deadline = Clock::now() + kJoinTimeout;
  work_.emplace(io_.get_executor());
  post([this, target] {
    ws_.set_option(websocket::stream_base::decorator(
        [token = token_](websocket::request_type& req) {
          req.set(beast::http::field::authorization, "Bearer " + token);
          req.set(beast::http::field::user_agent,
                  "Ambrel/" AMBREL_VERSION);
        }));
    // A backstop only: join() gives up at its own deadline first.
    beast::get_lowest_layer(ws_).expires_after(kJoinTimeout + 1s);
    resolver_.async_resolve(
        addr_.host, addr_.port,
        [this, self = shared_from_this(), target](
            const beast::error_code& ec, tcp::resolver::results_type hosts) {
          if (finished_) return;
          if (ec) return onConnected(ec);
          beast::get_lowest_layer(ws_).async_connect(
              hosts, [this, self, target](const beast::error_code& ec,
                                          const tcp::endpoint&) {
                if (finished_) return;
                if (ec) return onConnected(ec);
                ws_.async_handshake(
                    response_, addr_.host + ":" + addr_.port, target,
                    [this, self](const beast::error_code& ec) {
                      onHandshake(ec);
                    });
              });
        });
  });
  thread_ = std::thread([this] { io_.run(); });

  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline,
                 [&] { return joined_ || !endErr_.ok() || ctx->done(); });
  if (joined_ && endErr_.ok()) return {};
  Error err = endErr_;
  if (err.ok()) {
    err = ctx->done() ? ctx->err()
                      : Error(fmt::format(
                            "the media server at {} did not answer the join "
                            "within {} seconds",
                            url_, kJoinTimeout.count()));
  }
  lock.unlock();
  requestLeave(err);
  stopThread();
  return err;
}

void RoomSession::onConnected(const beast::error_code& ec) {
  std::string why = ec == beast::error::timeout ? "timed out" : ec.message();
  finish(Error(fmt::format("can't reach the media server at {}: {}", url_,
                           why)));
}

// The server's refusal of the upgrade: its status and text, without our token.
std::string RoomSession::refusedText() {
  unsigned status = response_.result_int();
  std::string body = response_.body();
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back())))
    body.pop_back();
  if (body.empty()) body = std::string(response_.reason());
  return redactToken(
      fmt::format("the media server refused the join: {} {}", status, body),
      token_);
}

void RoomSession::onHandshake(const beast::error_code& ec) {
  if (finished_) return;
  if (ec == websocket::error::upgrade_declined) {
    return finish(Error(refusedText()));
  }
  if (ec) {
    std::string why = ec == beast::error::timeout ? "timed out" : ec.message();
    return finish(Error(redactToken(
        fmt::format("the media server at {} did not accept the connection: {}",
                    url_, why),
        token_)));
  }
  open_ = true;
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kLeaveWait;  // bounds our closing handshake
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  ws_.binary(true);
  readNext();
}

void RoomSession::readNext() {
  ws_.async_read(readBuf_, [this, self = shared_from_this()](
                               const beast::error_code& ec, size_t) {
    if (finished_) return;
    if (ec) {
      if (leaving_) return finish(leaveWhy_);
      bool joined;
      {
        std::lock_guard lock(mu_);
        joined = joined_;
      }
      if (!joined) {
        return finish(Error(fmt::format(
            "the media server at {} closed the connection before the join "
            "completed: {}",
            url_, ec.message())));
      }
      return finish(Error(fmt::format(
          "lost the connection to the media server: {}", ec.message())));
    }
    livekit::SignalResponse msg;
    auto data = readBuf_.cdata();
    bool parsed = msg.ParseFromArray(data.data(), int(data.size()));
    readBuf_.consume(readBuf_.size());
    if (parsed) onMessage(msg);
    if (!finished_) readNext();
  });
}

void RoomSession::onMessage(const livekit::SignalResponse& msg) {
  using R = livekit::SignalResponse;
  switch (msg.message_case()) {
    case R::kJoin: {
      const auto& j = msg.join();
      std::lock_guard lock(mu_);
      if (joined_) break;
      joined_ = true;
      if (j.participant().has_permission()) {
        canPublish_ = j.participant().permission().can_publish();
      }
      if (j.enabled_publish_codecs_size() > 0) {
        opusEnabled_ = false;
        for (const auto& c : j.enabled_publish_codecs()) {
          std::string mime = c.mime();
          for (auto& ch : mime) ch = char(std::tolower((unsigned char)ch));
          if (mime == "audio/opus") opusEnabled_ = true;
        }
      }
      if (j.ping_interval() > 0) pingInterval_ = std::chrono::seconds(j.ping_interval());
      if (j.ping_timeout() > 0) pingTimeout_ = std::chrono::seconds(j.ping_timeout());
      lastPong_ = Clock::now();
      cv_.notify_all();
      schedulePing();
      break;
    }
    case R::kAnswer:
      setAnswer(msg.answer().sdp());
      break;
    case R::kTrickle:
      addRemoteCandidate(msg.trickle().candidateinit());
      break;
    case R::kTrackPublished: {
      std::lock_guard lock(mu_);
      if (!pendingCid_.empty() && msg.track_published().cid() == pendingCid_) {
        trackAccepted_ = true;
        cv_.notify_all();
      }
      break;
    }
    case R::kRequestResponse: {
      const auto& rr = msg.request_response();
      if (rr.reason() == livekit::RequestResponse::OK ||
          rr.request_case() != livekit::RequestResponse::kAddTrack) {
        break;
      }
      std::string text = livekit::RequestResponse::Reason_Name(rr.reason());
      if (!rr.message().empty()) text += ": " + rr.message();
      std::lock_guard lock(mu_);
      publishErr_ = Error("the media server refused the track: " + text);
      cv_.notify_all();
      break;
    }
    case R::kLeave:
      // After our own leave this is the server's acknowledgement: keep
      // reading until it closes the socket (or the leave wait runs out).
      if (leaving_) break;
      return finish(Error(fmt::format(
          "the media server ended the session ({})",
          livekit::DisconnectReason_Name(msg.leave().reason()))));
    case R::kTrackUnpublished:
      return startLeave(Error("the media server unpublished the track"));
    case R::kPongResp:
      lastPong_ = Clock::now();
      rttMillis_ = std::max<int64_t>(
          0, unixMillis() - msg.pong_resp().last_ping_timestamp());
      break;
    case R::kPong:
      lastPong_ = Clock::now();
      break;
    default:
      break;  // room and participant news, refreshed tokens: not needed
  }
}

void RoomSession::send(const livekit::SignalRequest& req) {
  if (finished_ || !open_) return;
  outbox_.push_back(req.SerializeAsString());
  if (!writing_) writeNext();
}

void RoomSession::writeNext() {
  if (outbox_.empty() || finished_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  ws_.async_write(net::buffer(outbox_.front()),
                  [this, self = shared_from_this()](const beast::error_code& ec,
                                                    size_t) {
                    if (finished_) return;
                    outbox_.pop_front();
                    if (ec) {
                      if (leaving_) return finish(leaveWhy_);
                      return finish(Error(fmt::format(
                          "lost the connection to the media server: {}",
                          ec.message())));
                    }
                    writeNext();
                  });
}

void RoomSession::schedulePing() {
  pingTimer_.expires_after(pingInterval_);
  pingTimer_.async_wait([this, self = shared_from_this()](
                            const beast::error_code& ec) {
    if (ec || finished_ || leaving_) return;
    if (Clock::now() - lastPong_ > pingTimeout_) {
      return startLeave(Error("the media server stopped answering"));
    }
    livekit::SignalRequest req;
    req.mutable_ping_req()->set_timestamp(unixMillis());
    req.mutable_ping_req()->set_rtt(rttMillis_);
    send(req);
    schedulePing();
  });
}

// ---------------------------------------------------------------------------
// Leaving and teardown

void RoomSession::requestLeave(Error why) {
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();  // wake a caller waiting on join or publish
  }
  post([this, why = std::move(why)] { startLeave(why); });
}

void RoomSession::startLeave(Error why) {
  if (finished_ || leaving_) return;
  if (!open_) return finish(why);
  leaving_ = true;
  leaveWhy_ = why;
  {
    // Writes fail from now on, while we wait for the server's answer.
    std::lock_guard lock(mu_);
    if (endErr_.ok()) endErr_ = why;
    cv_.notify_all();
  }
  pingTimer_.cancel();
  livekit::SignalRequest req;
  req.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
  send(req);
  leaveTimer_.expires_after(kLeaveWait);
  leaveTimer_.async_wait(
      [this, self = shared_from_this()](const beast::error_code& ec) {
        if (!ec) finish(leaveWhy_);
      });
}

void RoomSession::finish(Error why) {
  if (finished_) return;
  finished_ = true;
  {
    std::lock_guard lock(mu_);
    if (endErr_.ok()) endErr_ = why;
    cv_.notify_all();
  }
  pingTimer_.cancel();
  leaveTimer_.cancel();
  resolver_.cancel();
  beast::error_code ignored;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  if (sock.is_open()) {
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }
  teardownMedia();
  work_.reset();  // run() returns once the cancelled handlers have run
}

namespace {

// Stops a pipeline and drops our reference to it.
void destroyPipeline(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_NULL);
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
}

}  // namespace

void RoomSession::teardownMedia() {
  GstElement* pipeline;
  {
    std::lock_guard lock(mu_);
    pipeline = pipeline_;
    pipeline_ = nullptr;
    webrtc_ = nullptr;
  }
  if (pipeline != nullptr) destroyPipeline(pipeline);
}

void RoomSession::close() {
  requestLeave(errLeft);
  stopThread();
}

void RoomSession::stopThread() {
  std::lock_guard lock(threadMu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the last reference went away on the thread itself
  } else {
    thread_.join();
  }
}

// ---------------------------------------------------------------------------
// Media

GstClockTime RoomSession::runningTime() {
  std::lock_guard lock(mu_);
  if (pipeline_ == nullptr) return 0;
  GstClock* clock = gst_element_get_clock(pipeline_);
  if (clock == nullptr) return 0;
  GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  GstClockTime base = gst_element_get_base_time(pipeline_);
  return now > base ? now - base : 0;
}

void RoomSession::onIceCandidate(GstElement*, guint mline, gchar* candidate,
                                 gpointer data) {
  auto self = fromData(data);
  if (!self || candidate == nullptr) return;
  self->post([s = self.get(), mline, c = std::string(candidate)] {
    s->sendLocalCandidate(mline, c);
  });
}

void RoomSession::sendLocalCandidate(guint mline, const std::string& candidate) {
  if (finished_ || leaving_) return;
  if (!offerSent_) {
    heldCandidates_.emplace_back(mline, candidate);
    return;
  }
  Json init = {{"candidate", candidate},
               {"sdpMid", mid_},
               {"sdpMLineIndex", mline},
               {"usernameFragment", nullptr}};
  livekit::SignalRequest req;
  req.mutable_trickle()->set_candidateinit(compactJSON(init));
  req.mutable_trickle()->set_target(livekit::PUBLISHER);
  send(req);
}

void RoomSession::addRemoteCandidate(const std::string& init) {
  auto parsed = parseFirstJSON(init);
  if (!parsed.ok() || !parsed->is_object()) return;
  const Json* cand = findMember(*parsed, "candidate");
  const Json* index = findMember(*parsed, "sdpMLineIndex");
  if (cand == nullptr || !cand->is_string()) return;
  std::string text = cand->get<std::string>();
  if (text.empty()) return;  // end of candidates
  guint mline = index && index->is_number_unsigned() ? index->get<guint>() : 0;
  std::lock_guard lock(mu_);
  if (webrtc_ == nullptr) return;
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, text.c_str());
}

void RoomSession::setAnswer(const std::string& sdpText) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(sdpText.c_str(), &sdp) != GST_SDP_OK) {
    return startLeave(Error("the media server sent an unreadable answer"));
  }
  GstWebRTCSessionDescription* answer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  auto weak = new std::weak_ptr<RoomSession>(weak_from_this());
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        auto self = fromData(data);
        if (!self) return;
        std::string err = promiseError(gst_promise_get_reply(p));
        if (err.empty()) return;
        self->post([s = self.get(), err] {
          s->startLeave(
              Error("the media server's answer was not accepted: " + err));
        });
      },
      weak, [](gpointer data) {
        delete static_cast<std::weak_ptr<RoomSession>*>(data);
      });
  bool handedOver = false;
  {
    std::lock_guard lock(mu_);
    if (webrtc_ != nullptr) {
      g_signal_emit_by_name(webrtc_, "set-remote-description", answer, promise);
      handedOver = true;
    }
  }
  if (!handedOver) gst_promise_interrupt(promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(answer);
}

void RoomSession::onStateChanged(GObject* obj, GParamSpec* spec, gpointer data) {
  std::string_view prop = g_param_spec_get_name(spec);
  gint state = 0;
  g_object_get(obj, g_param_spec_get_name(spec), &state, nullptr);
  bool failed = (prop == "ice-connection-state" &&
                 state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) ||
                (prop == "connection-state" &&
                 state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED);
  if (!failed) return;
  auto self = fromData(data);
  if (!self) return;
  self->post([s = self.get()] {
    s->startLeave(Error("the media connection to the media server failed"));
  });
}

GstBusSyncReply RoomSession::onBusMessage(GstBus*, GstMessage* msg,
                                          gpointer data) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    if (auto self = fromData(data)) {
      self->post([s = self.get(), text] {
        s->startLeave(Error("the audio pipeline failed: " + text));
      });
    }
  }
  return GST_BUS_DROP;
}

Error RoomSession::publish(const std::shared_ptr<Track>& track,
                           const std::string& name) {
  if (!track) return Error("no track to publish");
  {
    std::lock_guard lock(mu_);
    if (!endErr_.ok()) return endErr_;
    if (pipeline_ != nullptr || !pendingCid_.empty()) {
      return Error("this room already publishes a track");
    }
    if (!canPublish_) {
      return Error("the access token does not allow publishing in this room");
    }
    if (!opusEnabled_) {
      return Error("the media server does not accept Opus audio");
    }
  }
  auto& st = *track->state_;
  {
    std::lock_guard lock(st.mu);
    if (st.claimed) return Error("the track is already published");
    st.claimed = true;
  }

  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (pay == nullptr || webrtc == nullptr) {
    if (pay) gst_object_unref(pay);
    if (webrtc) gst_object_unref(webrtc);
    gst_object_unref(pipeline);
    return Error(
        "GStreamer's RTP or WebRTC elements are missing: reinstall the app");
  }
  // The SSRC is declared in the offer, so that the server binds our track
  // as soon as the connection is up rather than on the first packet.
  guint ssrc = 0;
  while (ssrc == 0) ssrc = guint(std::stoul(randomHex(8), nullptr, 16));
  g_object_set(pay, "pt", kOpusPayloadType, "ssrc", ssrc, nullptr);
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE,
               nullptr);
  // webrtcbin holds each packet until the pipeline clock reaches its
  // timestamp. Our timestamps count the audio written, so that the RTP
  // timestamps advance by each packet's duration; a packet that comes early
  // (after a late first one, under load, or as the sound card's clock runs
  // ahead of ours) would wait, and the wait would last the whole session.
  // Packets leave as soon as they are written instead.
  g_signal_connect(pipeline, "deep-element-added",
                   G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer) {
                     unpace(element);
                   }),
                   nullptr);
  gst_bin_add_many(GST_BIN(pipeline), GST_ELEMENT(gst_object_ref(st.appsrc)),
                   pay, webrtc, nullptr);

  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, &RoomSession::onBusMessage, weakData(),
                           [](gpointer d) { dropWeak(d, nullptr); });
  gst_object_unref(bus);
  g_signal_connect_data(webrtc, "on-ice-candidate",
                        G_CALLBACK(&RoomSession::onIceCandidate), weakData(),
                        &RoomSession::dropWeak, GConnectFlags(0));
  g_signal_connect_data(webrtc, "notify::ice-connection-state",
                        G_CALLBACK(&RoomSession::onStateChanged), weakData(),
                        &RoomSession::dropWeak, GConnectFlags(0));
  g_signal_connect_data(webrtc, "notify::connection-state",
                        G_CALLBACK(&RoomSession::onStateChanged), weakData(),
                        &RoomSession::dropWeak, GConnectFlags(0));

  bool linked = gst_element_link(st.appsrc, pay);
  GstPad* sink = linked ? gst_element_request_pad_simple(webrtc, "sink_%u")
                        : nullptr;
  GstPad* paySrc = gst_element_get_static_pad(pay, "src");
  linked = sink != nullptr && gst_pad_link(paySrc, sink) == GST_PAD_LINK_OK;
  gst_object_unref(paySrc);
  if (linked) {
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    if (trans != nullptr) {
      GstCaps* caps = gst_caps_new_simple(
          "application/x-rtp", "media", G_TYPE_STRING, "audio",
          "encoding-name", G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT,
          48000, "encoding-params", G_TYPE_STRING, "2", "payload", G_TYPE_INT,
          kOpusPayloadType, "ssrc", G_TYPE_UINT, ssrc, nullptr);
      g_object_set(trans, "direction",
                   GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "codec-preferences", caps, nullptr);
      gst_caps_unref(caps);
      gst_object_unref(trans);
    } else {
      linked = false;
    }
  }
  if (sink) gst_object_unref(sink);
  // Elements made before the pipeline watched for them.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  gst_iterator_foreach(
      it, [](const GValue* v, gpointer) { unpace(GST_ELEMENT(g_value_get_object(v))); },
      nullptr);
  gst_iterator_free(it);
  {
    // From here on the session thread may tear the pipeline down at any
    // time (leave, cancel, server gone); our own reference keeps it valid
    // until publish() returns.
    std::lock_guard lock(mu_);
    if (!endErr_.ok()) {
      destroyPipeline(pipeline);
      return endErr_;
    }
    pipeline_ = pipeline;
    webrtc_ = webrtc;
  }
  gst_object_ref(pipeline);
  struct Unref {
    GstElement* p;
    ~Unref() { gst_object_unref(p); }
  } keep{pipeline};
  auto fail = [&](Error err) {
    requestLeave(err);  // the session thread tears the pipeline down
    return err;
  };
  if (!linked) return fail(Error("can't set up the audio pipeline"));
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE) {
    return fail(Error("can't start the audio pipeline"));
  }

  // The offer.
  TimedPromise offerPromise;
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, offerPromise.get());
  const GstStructure* reply = offerPromise.waitReply(
      kOfferTimeout, [this] { return !endError().ok(); });
  GstWebRTCSessionDescription* offer = nullptr;
  if (reply != nullptr) {
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &offer, nullptr);
  }
  if (offer == nullptr) {
    if (Error err = endError(); !err.ok()) return err;
    std::string why = promiseError(reply);
    return fail(Error(why.empty() ? "can't create the media offer"
                                  : "can't create the media offer: " + why));
  }
  stripCodecExtras(offer->sdp);
  std::string mid, cid;
  readFirstMedia(offer->sdp, mid, cid);
  if (cid.empty()) cid = "ambrel-" + randomHex(12);
  gchar* sdpText = gst_sdp_message_as_text(offer->sdp);
  std::string offerSdp = sdpText;
  g_free(sdpText);
  g_signal_emit_by_name(webrtc, "set-local-description", offer, nullptr);
  gst_webrtc_session_description_free(offer);

  {
    std::lock_guard lock(mu_);
    pendingCid_ = cid;
  }
  post([this, cid, name, offerSdp, mid] {
    mid_ = mid;
    livekit::SignalRequest add;
    auto* a = add.mutable_add_track();
    a->set_cid(cid);
    a->set_name(name);
    a->set_type(livekit::AUDIO);
    a->set_source(livekit::MICROPHONE);
    send(add);
    livekit::SignalRequest off;
    off.mutable_offer()->set_type("offer");
    off.mutable_offer()->set_sdp(offerSdp);
    off.mutable_offer()->set_id(1);
    send(off);
    offerSent_ = true;
    for (auto& [mline, c] : heldCandidates_) sendLocalCandidate(mline, c);
    heldCandidates_.clear();
  });

  std::unique_lock lock(mu_);
  bool answered = cv_.wait_for(lock, kPublishTimeout, [&] {
    return trackAccepted_ || !publishErr_.ok() || !endErr_.ok();
  });
  if (!endErr_.ok()) return endErr_;
  if (!publishErr_.ok()) return publishErr_;
  if (!answered) {
    Error err(fmt::format(
        "the media server did not accept the track within {} seconds",
        kPublishTimeout.count()));
    lock.unlock();
    return fail(err);
  }
  lock.unlock();
  {
    std::lock_guard tlock(st.mu);
    st.session = weak_from_this();
    st.published = true;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Track

namespace {
std::atomic<WriteProbe> writeProbe{nullptr};
}  // namespace

void setWriteProbe(WriteProbe probe) { writeProbe.store(probe); }

Error Track::writeSample(const uint8_t* data, size_t size,
                         std::chrono::nanoseconds duration) {
  auto& st = *state_;
  std::shared_ptr<RoomSession> session;
  {
    std::lock_guard lock(st.mu);
    if (!st.published) return Error("the track is not published");
    session = st.session.lock();
  }
  if (!session) return errLeft;
  if (Error err = session->endError(); !err.ok()) return err;
  if (!st.base) st.base = session->runningTime();

  GstBuffer* buf = gst_buffer_new_memdup(data, size);
  GST_BUFFER_PTS(buf) = *st.base + st.written;
  GST_BUFFER_DURATION(buf) = GstClockTime(duration.count());
  st.written += GstClockTime(duration.count());
  if (WriteProbe probe = writeProbe.load(std::memory_order_relaxed)) {
    probe(st.appsrc, GST_BUFFER_PTS(buf));
  }
  GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(st.appsrc), buf);
  if (ret != GST_FLOW_OK) {
    if (Error err = session->endError(); !err.ok()) return err;
    return Error(fmt::format("can't send audio: {}", gst_flow_get_name(ret)));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Room

Room::Room(std::shared_ptr<RoomSession> session) : session_(std::move(session)) {}

Room::~Room() { leave(); }

Result<std::unique_ptr<Room>> Room::join(const ContextPtr& ctx,
                                         const std::string& url,
                                         const std::string& token) {
  initGStreamer();
  auto session = std::make_shared<RoomSession>(url, token);
  Context::Callback onCancel =
      ctx->onDone([weak = std::weak_ptr<RoomSession>(session),
                   weakCtx = std::weak_ptr<Context>(ctx)] {
        auto s = weak.lock();
        auto c = weakCtx.lock();
        if (s && c) s->requestLeave(c->err());
      });
  if (Error err = session->join(ctx); !err.ok()) return err;
  auto room = std::unique_ptr<Room>(new Room(session));
  room->onCancel_ = std::move(onCancel);
  return room;
}

Result<std::shared_ptr<Track>> Room::createOpusTrack() {
  auto track = std::shared_ptr<Track>(new Track());
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  if (src == nullptr) {
    return Error("GStreamer's appsrc element is missing: reinstall the app");
  }
  gst_object_ref_sink(src);
  GstCaps* caps = gst_caps_new_simple(
      "audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0, "channels",
      G_TYPE_INT, 1, "rate", G_TYPE_INT, 48000, nullptr);
  g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE,
               "do-timestamp", FALSE, "block", FALSE, "max-bytes",
               kBacklogBytes, nullptr);
  // Drop the oldest packets when the backlog is full (GstAppLeakyType
  // "downstream").
  gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
  gst_caps_unref(caps);
  track->state_->appsrc = src;
  return track;
}

Error Room::publish(const std::shared_ptr<Track>& track,
                    const std::string& name) {
  return session_->publish(track, name);
}

void Room::leave() {
  if (session_) session_->close();
  onCancel_ = Context::Callback();
}

}  // namespace ambrel::rtc
