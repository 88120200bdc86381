// A publish-only LiveKit room client: join a room, publish one Opus track,
// write Opus packets to it, leave.
//
// Signalling is a WebSocket to the server's "/rtc/v1" endpoint (plain ws://);
// media is one send-only ICE + DTLS-SRTP connection. Only host ICE candidates
// on the one local address that reaches the server are used: the STUN/TURN
// servers the server suggests are never contacted, so the client works on a
// network without internet.
//
// Rooms start no threads of their own: every room's signalling shares one
// event-loop thread and every room's media one GLib main-loop thread.
// Packets are encrypted and sent on the writer's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "rtc/red.h"

namespace ambrel::rtc {

// How long NewRoom() may take in all (connect, handshake, the server's answer).
inline constexpr std::chrono::seconds kJoinTimeout{15};
// How long publish() waits for the server to accept the track.
inline constexpr std::chrono::seconds kPublishTimeout{15};
// How long leave() waits for the server to acknowledge the leave.
inline constexpr std::chrono::milliseconds kLeaveWait{500};

class RoomSession;

// The time limits of a room; tests shorten them.
struct RoomLimits {
  Clock::duration join = kJoinTimeout;
  Clock::duration publish = kPublishTimeout;
  Clock::duration leave = kLeaveWait;
};

// An Opus audio track (48000 Hz, signalled with 2 channels, no format
// parameters, no RTCP feedback), published as "audio/red" (RFC 2198, see
// rtc/red.h) when made with redundancy and the server takes it, as
// "audio/opus" otherwise. Made by Room::NewOpusTrack.
class Track {
 public:
  ~Track();

  // Sends one Opus packet covering `duration` of audio: encrypted and handed
  // to the socket before it returns. Packets go out in the order written;
  // each advances the RTP timestamp by its duration at 48,000 per second.
  // Never blocks for long: should the media connection not be up, a short
  // backlog (one second) is kept and older packets are dropped.
  // Fails when the track is not published or the session has ended (left,
  // cancelled, or ended by the server); the error says why.
  // One writer thread at a time.
  Error writeSample(const uint8_t* data, size_t size, std::chrono::nanoseconds duration);

  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

 private:
  friend class Room;
  friend class RoomSession;

  explicit Track(int redundancy);
  struct State;
  std::shared_ptr<State> state_;
};

class Room {
 public:
  // Joins the room that `token` grants on the server at `url`
  // ("ws://host:port"), with automatic subscription off. Takes at most
  // limits.join; limits.publish and limits.leave bound publish() and leave(). Errors are meant for
  // the user: a refused join carries the server's HTTP status and text (never the token), an
  // unreachable server says so. ctx bounds the join and the whole session: cancelling it leaves the
  // room at once (as leave() would), after which writes fail.
  static Result<std::unique_ptr<Room>> NewRoom(const ContextPtr& ctx, const std::string& url,
                                            const std::string& token,
                                            const RoomLimits& limits = {});

  // Leaves the room (see leave()) and releases everything.
  ~Room();

  // Makes a local Opus track, not yet published. Each of its packets repeats
  // `redundancy` earlier frames (0 to kMaxRedundantFrames) as RED, which the
  // media server strips again for phones that don't take RED; 0 publishes
  // plain Opus.
  Result<std::shared_ptr<Track>> NewOpusTrack(int redundancy = kRedundantFrames);

  // Publishes `track` under `name` with the source MICROPHONE and default
  // options. Returns once the server has accepted the track (its answer
  // names our track) and the media connection is up, or with an error after
  // the room's limits.publish. One track per room.
  Error publish(const std::shared_ptr<Track>& track, const std::string& name);

  // How many other participants are in the room now, as the server's
  // participant news last told: every one not in state DISCONNECTED. The
  // server batches news of participants that publish nothing, so a phone
  // shows up or goes away up to about 3 s late. Any thread.
  int listeners() const;

  // Tells the server the participant leaves (reason CLIENT_INITIATED),
  // waits at most the room's limits.leave for its acknowledgement, then closes the
  // connection and frees the media sockets. Safe to call more than once;
  // later calls do nothing.
  void leave();

  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

 private:
  explicit Room(std::shared_ptr<RoomSession> session);
  std::shared_ptr<RoomSession> session_;
  Context::Callback onCancel_;  // leaves the room when the join's ctx ends
};

}  // namespace ambrel::rtc
