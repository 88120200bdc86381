/*
 * Writes the SDP offer from one format string and reads the answer line by line. parseAnswer
 * gathers attributes into two sets, one for the session and one for the audio section, and merges
 * and checks them only after the last line it needs. The order of those checks decides which
 * message is returned when several things are missing. candidateAddress stands apart and reads a
 * single candidate line.
 */
#include "rtc/sdp.h"

#include <vector>

#include <fmt/format.h>

#include "base/strings.h"

namespace ambrel::rtc {

namespace {

// Runs of spaces give no empty words, so callers can index fields by position. The views point
// into s, which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t end = s.find(' ', at);
    if (end == std::string_view::npos) end = s.size();
    if (end > at) out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The attributes that may stand at session level and again in the audio
// section; the section's own value wins.
struct Attributes {
  // Unset and empty differ: an empty value in the audio section still hides the session's.
  std::optional<std::string> ufrag, pwd, fingerprint, setup;
};

// A payload type, 0 to 127; -1 for anything else.
int parsePayloadType(std::string_view s) {
  // The length limit also keeps v small: "1111" is turned away here, "200" by the range check at
  // the end.
  if (s.empty() || s.size() > 3) return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= 127 ? v : -1;
}

}  // namespace

std::string buildOffer(const OfferParams& p) {
  std::string formats = std::to_string(kOpusPayloadType);
  std::string red;
  // With payload type 63, formats becomes "63 111" and red holds its rtpmap line and "a=fmtp:63
  // 111/111". Otherwise red stays empty and its placeholder adds nothing, not even a blank line.
  if (p.redPayloadType != 0) {
    formats = fmt::format("{} {}", p.redPayloadType, kOpusPayloadType);
    red = fmt::format("a=rtpmap:{0} red/48000/2\r\na=fmtp:{0} {1}/{1}\r\n", p.redPayloadType,
                      kOpusPayloadType);
  }
  // The placeholders go by argument number, so some repeat and they appear out of order; a new
  // argument belongs at the end, or the numbers shift.
  return fmt::format(
      "v=0\r\n"
      "o=- {0} 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0\r\n"
      "a=msid-semantic: WMS {1}\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF {9}\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:{3}\r\n"
      "a=ice-pwd:{4}\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 {5}\r\n"
      "a=setup:actpass\r\n"
      "a=mid:0\r\n"
      "a=sendonly\r\n"
      "a=msid:{1} {8}\r\n"
      "a=rtcp-mux\r\n"
      "{10}"
      "a=rtpmap:{2} OPUS/48000/2\r\n"
      "a=ssrc:{6} cname:{7}\r\n"
      "a=ssrc:{6} msid:{1} {8}\r\n",
      p.sessionId, p.streamId, kOpusPayloadType, p.iceUfrag, p.icePwd, p.fingerprint, p.ssrc,
      p.cname, p.trackId, formats, red);
}

Result<Answer> parseAnswer(std::string_view sdp) {
  Attributes session, audio;
  // Where the next attribute goes: the session until the first m= line, then the audio section, or
  // null within a section that is being skipped.
  Attributes* at = &session;
  bool iceLite = false, sawAudio = false, rejected = false;
  int payloadType = -1;
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    // Trimming takes off the CR as well, so both CRLF and bare LF line ends work.
    std::string_view line = trim(sdp.substr(0, nl));
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    if (line.starts_with("m=")) {
      // Only the first audio section counts; anything after it is ignored.
      if (sawAudio) break;
      auto w = words(line.substr(2));
      if (w.size() < 2 || w[0] != "audio") {
        at = nullptr;
        continue;
      }
      sawAudio = true;
      rejected = w[1] == "0";
      // The words are media, port, protocol and formats: "audio 9 UDP/TLS/RTP/SAVPF 63 111" gives
      // 63. With no format, or an unusable one, payloadType is -1 and the answer is still
      // accepted.
      if (w.size() >= 4) payloadType = parsePayloadType(w[3]);
      at = &audio;
      continue;
    }
    if (at == nullptr || !line.starts_with("a=")) continue;
    std::string_view attr = line.substr(2);
    size_t colon = attr.find(':');
    std::string_view name = attr.substr(0, colon);
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : trim(attr.substr(colon + 1));
    if (name == "ice-lite")
      iceLite = true;
    else if (name == "ice-ufrag")
      at->ufrag = std::string(value);
    else if (name == "ice-pwd")
      at->pwd = std::string(value);
    else if (name == "fingerprint")
      at->fingerprint = std::string(value);
    else if (name == "setup")
      at->setup = lowerASCII(value);
  }
  if (!sawAudio) return Error("the media server's answer has no audio section");
  if (rejected) return Error("the media server rejected the audio track");

  auto pick = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a ? *a : b ? *b : std::string();
  };
  Answer ans;
  ans.iceLite = iceLite;
  ans.payloadType = payloadType;
  ans.iceUfrag = pick(audio.ufrag, session.ufrag);
  ans.icePwd = pick(audio.pwd, session.pwd);
  if (ans.iceUfrag.empty() || ans.icePwd.empty()) {
    return Error("the media server's answer has no ICE credentials");
  }
  std::string fingerprint = pick(audio.fingerprint, session.fingerprint);
  // The words are views into fingerprint, so that string has to stay a named local until both have
  // been copied.
  auto fp = words(fingerprint);
  if (fp.size() != 2) return Error("the media server's answer has no certificate fingerprint");
  ans.fingerprintHash = lowerASCII(fp[0]);
  ans.fingerprint = std::string(fp[1]);
  // We offered actpass: an answer of "active" makes the server the DTLS
  // client, "passive" makes it the server. No setup line means active.
  std::string setup = pick(audio.setup, session.setup);
  if (setup.empty() || setup == "active") {
    ans.role = DtlsRole::kServer;
  } else if (setup == "passive") {
    ans.role = DtlsRole::kClient;
  } else {
    return Error(fmt::format("the media server's answer has an unusable DTLS setup \"{}\"", setup));
  }
  return ans;
}

std::optional<std::string> candidateAddress(std::string_view candidate) {
  candidate = trim(candidate);
  if (candidate.starts_with("a=")) candidate.remove_prefix(2);
  if (!candidate.starts_with("candidate:")) return std::nullopt;
  // The "candidate:" prefix stays joined to the first word, which puts the address at index 4,
  // "typ" at 6 and its value at 7, hence at least eight words.
  auto w = words(candidate);
  if (w.size() < 8 || w[6] != "typ") return std::nullopt;
  return std::string(w[4]);
}

}  // namespace ambrel::rtc
