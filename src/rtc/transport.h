// The media half of a publish-only connection: ICE (libnice, controlling,
// host candidates on one address), DTLS-SRTP (OpenSSL, libsrtp2), and RTP and
// RTCP for one Opus stream.
//
// Every transport shares one GLib main-loop thread (rtc/media_loop.h), which
// runs ICE (rtc/ice.h) and the DTLS handshake (rtc/dtls.h).
// Packets are protected and handed to the socket on the writer's own thread
// (rtc/srtp_sender.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "rtc/sdp.h"

namespace ambrel::rtc {

// Starts the shared GLib thread now rather than at the first transport.
// GLib ends the program when it finds no descriptor for a new main loop,
// so the room client starts it while descriptors are still to be had.
void startMediaLoop();

class MediaTransport {
 public:
  // Run on the GLib thread; they must not block.
  struct Events {
    // A local ICE candidate, "candidate:..." (no "a=").
    std::function<void(const std::string&)> candidate;
    // ICE and DTLS are up: packets now leave.
    std::function<void()> connected;
    // The connection failed or broke; called at most once.
    std::function<void(const Error&)> failed;
  };

  // Writes before the connection is up wait in a backlog of this many
  // packets; older ones are dropped.
  static constexpr size_t kBacklogPackets = 50;

  // A new transport with fresh ICE credentials and a random SSRC. Gathers
  // nothing until the first remote candidate says where the server is.
  // redundancy > 0 offers RED ahead of Opus (rtc/red.h): if the answer takes
  // it, each packet repeats that many earlier frames. 0 offers Opus alone.
  static Result<std::shared_ptr<MediaTransport>> NewMediaTransport(Events events,
                                                        int redundancy = 0);

  // Closes (see close()).
  ~MediaTransport();

  // The values our offer declares.
  const OfferParams& offer() const;

  // The server's answer: its ICE credentials, the DTLS role, the
  // fingerprint its certificate must have and the payload type to send
  // (RED or Opus). Any thread; once.
  void setAnswer(const Answer& answer);

  // A server candidate, "candidate:..." with or without "a=". The first one
  // whose address this computer can reach picks the one local address that
  // candidates are gathered on. Any thread.
  void addRemoteCandidate(const std::string& candidate);

  // Sends one Opus packet holding `samples` of audio at 48 kHz. Never blocks
  // for long: before the connection is up the packet goes to the backlog.
  // Fails once the transport is closed or failed. One writer thread.
  Error writeOpus(const uint8_t* data, size_t size, uint32_t samples);

  // Stops ICE and DTLS and frees every socket, timer and key. Waits for the
  // GLib thread unless called on it. Idempotent; any thread.
  void close();

  MediaTransport(const MediaTransport&) = delete;
  MediaTransport& operator=(const MediaTransport&) = delete;

  struct Impl;

 private:
  explicit MediaTransport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // posted work holds weak references
};

}  // namespace ambrel::rtc
