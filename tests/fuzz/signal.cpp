// What the media server sends the room client: signalling addresses and
// texts, the SDP answer, candidate lines and RTCP.
#include <cstring>

#include "base/strings.h"
#include "base/token.h"
#include "base/url.h"
#include "fuzz.h"
#include "rtc/ping.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"

using namespace ambrel;
using namespace ambrel::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::pieces(data, size, 3);
  (void)parseServerAddress(p[0]);
  (void)parseAnswer(p[0]);
  (void)candidateAddress(p[0]);
  (void)percentEscape(p[0]);
  (void)base64URL(p[0], /*padded=*/true);
  (void)classify(data, size);
  (void)countRtcpPackets(data, size);
  // A token never survives redaction, whatever surrounds it.
  if (p[1].size() >= 8) {
    std::string redacted = redactToken(p[2] + p[1] + p[2], p[1]);
    fuzz::check(redacted.find(p[1]) == std::string::npos, "the token is redacted");
  }
  // The round trip of a ping, whatever time the server says it was sent.
  if (size >= 16) {
    int64_t now = 0, sent = 0;
    std::memcpy(&now, data, sizeof now);
    std::memcpy(&sent, data + 8, sizeof sent);
    int64_t rtt = pingRoundTrip(now, sent);
    fuzz::check(rtt >= 0, "a round trip is never negative");
    fuzz::check((rtt == 0) == (sent >= now), "a round trip is 0 only when sent is not before now");
  }
  return 0;
}
