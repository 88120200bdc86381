/*
 * Joins a room on the media server, publishes one Opus track there and leaves. Room is the
 * caller's handle on a RoomSession, which talks through a SignalClient from join on and sends
 * audio through a MediaTransport from publish on. Events from both arrive on other threads, change
 * the state under mu_ and wake waiting callers through cv_. The first error stored in endErr_ ends
 * the session and is what later publishes and writes report. NewRoom hands out a Room only after a
 * join has succeeded, so publish can count on signal_.
 */
#include "rtc/room.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "app/version.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/token.h"
#include "base/url.h"
#include "rtc/livekit_signal.pb.h"
#include "rtc/sdp.h"
#include "rtc/signal_client.h"
#include "rtc/transport.h"

namespace ambrel::rtc {

using namespace std::chrono_literals;

namespace {

constexpr int kClientProtocol = 17;
// How long close() waits for the connection to end beyond the leave wait.
constexpr auto kCloseMargin = 2s;

// Shared by close(), which gives it as the reason, and by writes that find the session already
// gone.
const Error errLeft("the room was left");

}  // namespace

// What a Track shares with the session that publishes it. The session is held weakly, so a track
// the caller keeps does not keep the room alive; the transport is held strongly, so a write in
// progress can't lose it.
struct Track::State {
  explicit State(int r) : redundancy(r) {}
  const int redundancy;  // earlier frames per packet; 0: plain Opus
  Mutex mu;  // the three below are set once by publish()
  std::weak_ptr<RoomSession> session GUARDED_BY(mu);
  std::shared_ptr<MediaTransport> transport GUARDED_BY(mu);
  bool claimed GUARDED_BY(mu) = false;  // handed to a publish() already
};

// Out-of-range values are brought into range, not refused: 5 becomes 2 and -1 becomes 0.
Track::Track(int redundancy)
    : state_(std::make_shared<State>(std::clamp(redundancy, 0, kMaxRedundantFrames))) {}
Track::~Track() = default;

// One room session: its signalling client, its media transport, and the
// state that callers wait on.
//
// Threads: signalling events arrive on the signalling loop, media events on
// the GLib loop; callers (join, publish, leave, writes) wait on mu_/cv_.
class RoomSession : public std::enable_shared_from_this<RoomSession> {
 public:
  RoomSession(std::string url, std::string token, const RoomLimits& limits)
      : url_(std::move(url)), token_(std::move(token)), limits_(limits) {}

  // No lock is needed: the events hold weak pointers, which can no longer be locked once the last
  // owner is gone.
  ~RoomSession() {
    if (transport_) transport_->close();
  }

  Error join(const ContextPtr& ctx) EXCLUDES(mu_);
  Error publish(const std::shared_ptr<Track>& track, const std::string& name) EXCLUDES(mu_);
  // Starts leaving (any thread); why is what later writes report.
  void requestLeave(const Error& why) EXCLUDES(mu_);
  // Leaves and waits for the connection to end.
  void close() EXCLUDES(mu_);

  int others() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return static_cast<int>(others_.size());
  }

  Error endError() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return endErr_;
  }

 private:
  void onMessage(const livekit::SignalResponse& msg) EXCLUDES(mu_);
  void onEnded(const Error& why) EXCLUDES(mu_);
  void sendCandidate(const std::string& candidate) EXCLUDES(mu_);
  void fail(const Error& why) EXCLUDES(mu_);
  // Takes in news of one participant.
  void noteParticipant(const livekit::ParticipantInfo& p) REQUIRES(mu_);

  const std::string url_;
  const std::string token_;
  const RoomLimits limits_;

  Mutex mu_;
  CondVar cv_;
  std::shared_ptr<SignalClient> signal_ GUARDED_BY(mu_);  // set by join
  bool joined_ GUARDED_BY(mu_) = false;
  // Set later than endErr_: that one says the session is lost, this one that its media transport
  // has been closed as well. close() waits for this one.
  bool ended_ GUARDED_BY(mu_) = false;  // the signalling connection is over
  Error endErr_ GUARDED_BY(mu_);        // set once the session is over (or the join failed)
  bool canPublish_ GUARDED_BY(mu_) = true;
  bool opusEnabled_ GUARDED_BY(mu_) = true;
  std::shared_ptr<MediaTransport> transport_ GUARDED_BY(mu_);  // set by publish
  // The id under which publish() announced its track; empty until then.
  std::string pendingCid_ GUARDED_BY(mu_);
  bool trackAccepted_ GUARDED_BY(mu_) = false;
  bool mediaUp_ GUARDED_BY(mu_) = false;
  Error publishErr_ GUARDED_BY(mu_);
  std::string selfSid_ GUARDED_BY(mu_);  // our own participant's
  // The others in the room: sid by identity.
  std::map<std::string, std::string> others_ GUARDED_BY(mu_);
  std::set<std::string> gone_ GUARDED_BY(mu_);  // sids seen DISCONNECTED
};

// ---------------------------------------------------------------------------
// Joining

Error RoomSession::join(const ContextPtr& ctx) {
  if (token_.empty() || !validToken(token_)) {
    return Error("the access token for the room is not valid");
  }
  livekit::JoinRequest jr;
  auto* info = jr.mutable_client_info();
  info->set_sdk(livekit::ClientInfo::CPP);
  info->set_version(kVersion);
  info->set_protocol(kClientProtocol);
  info->set_device_model("Ambrel");
  // This side publishes and plays nothing, so the server need not send it the others' tracks.
  jr.mutable_connection_settings()->set_auto_subscribe(false);
  livekit::WrappedJoinRequest wrapped;
  wrapped.set_compression(livekit::WrappedJoinRequest::NONE);
  wrapped.set_join_request(jr.SerializeAsString());
  auto addr = parseServerAddress(url_);
  if (!addr.ok()) return addr.error();
  // The request travels in the query string. Base64 may end in "=", which has a meaning of its own
  // there, so the text is percent-escaped as well.
  std::string target = addr->path + "/rtc/v1?join_request=" +
                       percentEscape(base64URL(wrapped.SerializeAsString(), /*padded=*/true));

  // The session owns the client and the client owns these callbacks, so a strong pointer in them
  // would be a cycle that keeps both alive.
  std::weak_ptr<RoomSession> weak = weak_from_this();
  SignalClient::Events events;
  events.message = [weak](const livekit::SignalResponse& msg) {
    if (auto self = weak.lock()) self->onMessage(msg);
  };
  events.ended = [weak](const Error& why) {
    if (auto self = weak.lock()) self->onEnded(why);
  };
  // Taken before the client is made, so the time that takes counts towards the limit.
  auto deadline = Clock::now() + limits_.join;
  // The connection's own limit is a backstop: join gives up at its deadline.
  auto client = SignalClient::NewSignalClient(url_, token_, target, std::move(events), limits_.join + 1s);
  MutexLock lock(mu_);
  signal_ = client;
  // Events may have come before the lock was taken; testing the state before the wait means none
  // is missed. Cancelling ctx wakes the wait through the callback NewRoom registers, which calls
  // requestLeave.
  while (!joined_ && endErr_.ok() && !ctx->done()) {
    if (!cv_.waitUntil(lock, deadline)) break;
  }
  // joined_ alone is not enough: the session can end between the join message and this thread
  // waking up.
  if (joined_ && endErr_.ok()) return {};
  Error err = endErr_;
  if (err.ok()) {
    err = ctx->done() ? ctx->err()
                      : Error(fmt::format("the media server at {} did not answer the join "
                                          "within {} seconds",
                                          url_, secondsText(limits_.join)));
  }
  // The client's events take mu_, so it is released before calling into the client.
  lock.unlock();
  client->close(err);
  return err;
}

void RoomSession::onMessage(const livekit::SignalResponse& msg) {
  using R = livekit::SignalResponse;
  switch (msg.message_case()) {
    case R::kJoin: {
      const auto& j = msg.join();
      MutexLock lock(mu_);
      joined_ = true;
      // Must be set before the loop below, since noteParticipant uses it to leave ourselves out.
      selfSid_ = j.participant().sid();
      for (const auto& p : j.other_participants()) noteParticipant(p);
      // Without a permission in the message canPublish_ keeps its default, true.
      if (j.participant().has_permission()) {
        canPublish_ = j.participant().permission().can_publish();
      }
      // An empty list is taken as no restriction. A list that has entries must name Opus, in
      // either case of letters.
      if (j.enabled_publish_codecs_size() > 0) {
        opusEnabled_ = false;
        for (const auto& c : j.enabled_publish_codecs()) {
          if (equalFold(c.mime(), "audio/opus")) opusEnabled_ = true;
        }
      }
      cv_.notifyAll();
      return;
    }
    case R::kAnswer: {
      auto answer = parseAnswer(msg.answer().sdp());
      // fail() takes mu_, so it must be called before the lock below.
      if (!answer.ok()) return fail(answer.error());
      MutexLock lock(mu_);
      if (transport_) transport_->setAnswer(*answer);
      return;
    }
    case R::kTrickle: {
      auto parsed = parseFirstJSON(msg.trickle().candidateinit());
      // A candidate that can't be read is skipped and does not end the session, since others may
      // still work.
      if (!parsed.ok() || !parsed->is_object()) return;
      const Json* cand = findMember(*parsed, "candidate");
      // In WebRTC an empty candidate string marks the end of the list, so there is nothing to add.
      if (cand == nullptr || !cand->is_string() || cand->get<std::string>().empty()) return;
      MutexLock lock(mu_);
      if (transport_) transport_->addRemoteCandidate(cand->get<std::string>());
      return;
    }
    case R::kTrackPublished: {
      MutexLock lock(mu_);
      // Matches the acceptance to our own request by its id; before publish() there is no id to
      // match.
      if (!pendingCid_.empty() && msg.track_published().cid() == pendingCid_) {
        trackAccepted_ = true;
        cv_.notifyAll();
      }
      return;
    }
    case R::kRequestResponse: {
      const auto& rr = msg.request_response();
      // Refusals of other requests are ignored: publish() waits for the answer to its track alone.
      if (rr.reason() == livekit::RequestResponse::OK ||
          rr.request_case() != livekit::RequestResponse::kAddTrack) {
        return;
      }
      std::string text = livekit::RequestResponse::Reason_Name(rr.reason());
      if (!rr.message().empty()) text += ": " + rr.message();
      MutexLock lock(mu_);
      // Ends the wait in publish() but leaves endErr_ as it is, so the room itself stays joined.
      publishErr_ = Error("the media server refused the track: " + text);
      cv_.notifyAll();
      return;
    }
    case R::kLeave: {
      Error why(fmt::format("the media server ended the session ({})",
                            livekit::DisconnectReason_Name(msg.leave().reason())));
      {
        MutexLock lock(mu_);
        // The first reason is kept, as what follows is usually just its consequence.
        if (endErr_.ok()) endErr_ = why;
        cv_.notifyAll();
      }
      std::shared_ptr<SignalClient> s;
      {
        MutexLock lock(mu_);
        s = signal_;
      }
      // The client is closed directly instead of through requestLeave: the server has already
      // ended the session. As elsewhere, mu_ is not held during the call.
      if (s) s->close(why);
      return;
    }
    case R::kUpdate: {
      MutexLock lock(mu_);
      for (const auto& p : msg.update().participants()) noteParticipant(p);
      return;
    }
    case R::kTrackUnpublished:
      return fail(Error("the media server unpublished the track"));
    default:
      return;  // room and participant news, refreshed tokens: not needed
  }
}

// Keeps others_ right when news comes out of order. Say identity "p" rejoins as sid B before the
// DISCONNECTED of sid A arrives: the entry already says B, so A's end goes into gone_ and removes
// nothing. Later news of A is then ignored, and "p" still counts once.
void RoomSession::noteParticipant(const livekit::ParticipantInfo& p) {
  if (p.sid().empty() || p.sid() == selfSid_ || gone_.count(p.sid()) != 0) return;
  auto it = others_.find(p.identity());
  if (p.state() == livekit::ParticipantInfo::DISCONNECTED) {
    gone_.insert(p.sid());  // late news of it changes nothing
    // A rejoin under the same identity may have replaced this session.
    if (it != others_.end() && it->second == p.sid()) others_.erase(it);
    return;
  }
  others_[p.identity()] = p.sid();
}

void RoomSession::onEnded(const Error& why) {
  std::shared_ptr<MediaTransport> transport;
  {
    MutexLock lock(mu_);
    if (endErr_.ok()) endErr_ = why;
    // Copied under the lock and closed outside it, because the transport's events take mu_ too.
    transport = transport_;
    cv_.notifyAll();  // writes fail from now on
  }
  // Frees the media sockets now, whoever still holds the track, and only
  // then lets close() return.
  if (transport) transport->close();
  MutexLock lock(mu_);
  ended_ = true;
  cv_.notifyAll();
}

void RoomSession::fail(const Error& why) {
  requestLeave(why);
}

// Safe to repeat: a later reason does not replace the first, so close() after a server error still
// leaves that error for writes to report. If signal_ is not set yet, the stored error alone makes
// join() give up and close the client itself.
void RoomSession::requestLeave(const Error& why) {
  std::shared_ptr<SignalClient> s;
  {
    // Writes fail from now on, while the server is told.
    MutexLock lock(mu_);
    if (endErr_.ok()) endErr_ = why;
    s = signal_;
    cv_.notifyAll();
  }
  if (s) s->leave(why, std::chrono::duration_cast<std::chrono::milliseconds>(limits_.leave));
}

// Blocks for at most the leave limit plus kCloseMargin and returns then even if the end has not
// been seen. It must not run on the signalling loop, where it would hold up the onEnded() it waits
// for. Once ended_ is set, another call does not wait.
void RoomSession::close() {
  requestLeave(errLeft);
  MutexLock lock(mu_);
  // Without a client there is no connection whose end could be reported.
  if (!signal_) return;
  auto until = Clock::now() + limits_.leave + kCloseMargin;
  while (!ended_) {
    if (!cv_.waitUntil(lock, until)) break;
  }
}

void RoomSession::sendCandidate(const std::string& candidate) {
  // The candidate goes out as JSON text inside the protobuf message, in the form browsers use for
  // a candidate, and names the first media section.
  Json init = {{"candidate", candidate},
               {"sdpMid", "0"},
               {"sdpMLineIndex", 0},
               {"usernameFragment", nullptr}};
  livekit::SignalRequest req;
  req.mutable_trickle()->set_candidateinit(compactJSON(init));
  req.mutable_trickle()->set_target(livekit::PUBLISHER);
  std::shared_ptr<SignalClient> s;
  {
    MutexLock lock(mu_);
    s = signal_;
  }
  if (s) s->send(std::move(req));
}

// ---------------------------------------------------------------------------
// Publishing

Error RoomSession::publish(const std::shared_ptr<Track>& track, const std::string& name) {
  if (!track) return Error("no track to publish");
  {
    // The room's own reasons to refuse come before the track is claimed, so a track refused here
    // can still be published elsewhere.
    MutexLock lock(mu_);
    if (!endErr_.ok()) return endErr_;
    if (transport_) return Error("this room already publishes a track");
    if (!canPublish_) return Error("the access token does not allow publishing in this room");
    if (!opusEnabled_) return Error("the media server does not accept Opus audio");
  }
  auto& st = *track->state_;
  {
    MutexLock lock(st.mu);
    // A track goes through publish() once. The claim is not given back when a later step fails, so
    // a new try needs a new track.
    if (st.claimed) return Error("the track is already published");
    st.claimed = true;
  }

  std::weak_ptr<RoomSession> weak = weak_from_this();
  MediaTransport::Events events;
  events.candidate = [weak](const std::string& c) {
    if (auto self = weak.lock()) self->sendCandidate(c);
  };
  events.connected = [weak] {
    if (auto self = weak.lock()) {
      MutexLock lock(self->mu_);
      self->mediaUp_ = true;
      self->cv_.notifyAll();
    }
  };
  events.failed = [weak](const Error& err) {
    if (auto self = weak.lock()) self->fail(err);
  };
  auto made = MediaTransport::NewMediaTransport(std::move(events), st.redundancy);
  if (!made.ok()) return made.error();
  std::shared_ptr<MediaTransport> transport = *made;
  const OfferParams& offer = transport->offer();
  std::shared_ptr<SignalClient> signal;
  {
    MutexLock lock(mu_);
    // The session may have ended while the transport was being made. onEnded() closes just the
    // transport it finds in transport_, so storing one after that would leave it open.
    if (!endErr_.ok()) return endErr_;
    transport_ = transport;
    // Set before the request is sent; otherwise a quick acceptance would find no id to match and
    // be dropped.
    pendingCid_ = offer.trackId;
    signal = signal_;
  }

  livekit::SignalRequest add;
  auto* a = add.mutable_add_track();
  a->set_cid(offer.trackId);
  a->set_name(name);
  a->set_type(livekit::AUDIO);
  a->set_source(livekit::MICROPHONE);
  // The server then answers RED first, and makes plain Opus of it for
  // phones without RED.
  a->set_disable_red(st.redundancy == 0);
  // The track is announced before the offer that carries it, both under the same trackId.
  signal->send(std::move(add));
  livekit::SignalRequest off;
  off.mutable_offer()->set_type("offer");
  off.mutable_offer()->set_sdp(buildOffer(offer));
  off.mutable_offer()->set_id(1);
  signal->send(std::move(off));

  MutexLock lock(mu_);
  auto until = Clock::now() + limits_.publish;
  bool timedOut = false;
  // Success needs both the server's acceptance and a media connection, in whichever order they
  // come. Either error ends the wait early.
  while (!((trackAccepted_ && mediaUp_) || !publishErr_.ok() || !endErr_.ok()) && !timedOut) {
    timedOut = !cv_.waitUntil(lock, until);
  }
  // Worked out again after the wait, so news that comes just as the time runs out still counts.
  bool done = (trackAccepted_ && mediaUp_) || !publishErr_.ok() || !endErr_.ok();
  // The end of the session outranks a refused track, and both outrank the timeout.
  if (!endErr_.ok()) return endErr_;
  if (!publishErr_.ok()) return publishErr_;
  if (!done) {
    Error err(trackAccepted_
                  ? fmt::format("no media connection to the media server within {} seconds",
                                secondsText(limits_.publish))
                  : fmt::format("the media server did not accept the track within {} seconds",
                                secondsText(limits_.publish)));
    // requestLeave takes mu_ itself.
    lock.unlock();
    requestLeave(err);
    return err;
  }
  // mu_ is released before st.mu is taken. This code does not hold the two together, so they need
  // no order between them.
  lock.unlock();
  MutexLock tlock(st.mu);
  st.session = weak_from_this();
  // Set just now, so a write during publish() gets "the track is not published".
  st.transport = transport;
  return {};
}

// ---------------------------------------------------------------------------
// Track

Error Track::writeSample(const uint8_t* data, size_t size, std::chrono::nanoseconds duration) {
  auto& st = *state_;
  std::shared_ptr<RoomSession> session;
  std::shared_ptr<MediaTransport> transport;
  {
    MutexLock lock(st.mu);
    if (!st.transport) return Error("the track is not published");
    // Both pointers are copied under the lock and used after it, so a slow write does not block
    // others that need st.mu.
    session = st.session.lock();
    transport = st.transport;
  }
  if (!session) return errLeft;
  if (Error err = session->endError(); !err.ok()) return err;
  // Opus runs on a 48 kHz RTP clock: 20 ms is 20,000,000 ns, times 48000 over 1,000,000,000 gives
  // 960. A fraction of a sample is cut off.
  auto samples = uint32_t(duration.count() * 48000 / 1000000000);
  Error err = transport->writeOpus(data, size, samples);
  if (!err.ok()) {
    // The session can end between the check above and the write. Its reason then says more than
    // the transport's error, so it is looked up again.
    if (Error end = session->endError(); !end.ok()) return end;
  }
  return err;
}

// ---------------------------------------------------------------------------
// Room

Room::Room(std::shared_ptr<RoomSession> session) : session_(std::move(session)) {}

// Can block as long as close() does, unless the room has already been left.
Room::~Room() {
  leave();
}

Result<std::unique_ptr<Room>> Room::NewRoom(const ContextPtr& ctx, const std::string& url,
                                         const std::string& token, const RoomLimits& limits) {
  // What the libraries throw (such as no descriptor left for a socket or an
  // event loop) ends this join, not the program.
  try {
    startMediaLoop();
    auto session = std::make_shared<RoomSession>(url, token, limits);
    // Registered before join() so that a cancel can interrupt it. Both pointers are weak: ctx
    // keeps the callback, so a strong one to ctx would be a cycle, and one to the session would
    // keep a room alive after its owner let go.
    Context::Callback onCancel = ctx->onDone(
        [weak = std::weak_ptr<RoomSession>(session), weakCtx = std::weak_ptr<Context>(ctx)] {
          auto s = weak.lock();
          auto c = weakCtx.lock();
          if (s && c) s->requestLeave(c->err());
        });
    if (Error err = session->join(ctx); !err.ok()) return err;
    auto room = std::unique_ptr<Room>(new Room(session));
    // Kept with the room, so cancelling ctx after the join ends the session too.
    room->onCancel_ = std::move(onCancel);
    return room;
  } catch (const std::exception& e) {
    return Error(fmt::format("can't join the room on the media server at {}: {}", url, e.what()));
  }
}

Result<std::shared_ptr<Track>> Room::NewOpusTrack(int redundancy) {
  return std::shared_ptr<Track>(new Track(redundancy));
}

Error Room::publish(const std::shared_ptr<Track>& track, const std::string& name) {
  try {
    return session_->publish(track, name);
  } catch (const std::exception& e) {
    Error err(fmt::format("can't publish the track: {}", e.what()));
    // The exception may have left the track half published, so the whole session is given up.
    session_->requestLeave(err);
    return err;
  }
}

int Room::listeners() const {
  // Counts the other participants present, whether or not they have subscribed to the track.
  return session_ ? session_->others() : 0;
}

void Room::leave() {
  if (session_) session_->close();
  // Dropped after close(), so until then a cancel still reaches the session; by now its reason
  // would come too late to be kept.
  onCancel_ = Context::Callback();
}

}  // namespace ambrel::rtc
