// The two session descriptions of a publish-only audio connection: the offer
// we send (one Opus m-line, candidates trickled) and what we need from the
// server's answer. Plain text in, plain values out; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel::rtc {

// The payload type of Opus in the offer.
inline constexpr int kOpusPayloadType = 111;

struct OfferParams {
  uint64_t sessionId = 0;
  std::string iceUfrag, icePwd;
  std::string fingerprint;  // sha-256 of our certificate, "AB:CD:..."
  std::string streamId;     // the msid stream
  std::string trackId;      // the msid track; also the cid of AddTrack
  std::string cname;
  uint32_t ssrc = 0;
  // Non-zero: RED (RFC 2198) is offered under this payload type, ahead of
  // Opus, carrying Opus frames; the answer's first payload type is the one
  // sent. Zero: Opus alone.
  int redPayloadType = 0;
};

// The offer text (CRLF line ends): sendonly OPUS/48000/2 on mid "0" (with
// red/48000/2 "111/111" first when redPayloadType is set), BUNDLE, rtcp-mux,
// setup actpass, the msid of the section, the SSRC declared with its cname
// and msid.
std::string buildOffer(const OfferParams& p);

// The DTLS role the answer gives us.
enum class DtlsRole { kServer, kClient };

struct Answer {
  std::string iceUfrag, icePwd;
  std::string fingerprintHash;  // lower case, such as "sha-256"
  std::string fingerprint;      // as written, "AB:CD:..."
  DtlsRole role = DtlsRole::kServer;
  bool iceLite = false;
  // The first payload type of the audio section: the one to send.
  int payloadType = -1;
};

// Reads the server's answer. Media-level lines win over session-level ones.
// Fails, with a message for the user, when the answer rejects the audio
// m-line (port 0) or lacks ICE credentials or a fingerprint.
Result<Answer> parseAnswer(std::string_view sdp);

// The connection address of an ICE candidate line ("candidate:1 1 udp 2130706431
// 10.0.0.2 50000 typ host ...", with or without "a="), if it has one.
std::optional<std::string> candidateAddress(std::string_view candidate);

}  // namespace ambrel::rtc
