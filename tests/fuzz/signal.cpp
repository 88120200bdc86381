// What the media server sends the room client: signalling addresses and
// texts, the SDP answer, candidate lines and RTCP.
#include "base/strings.h"
#include "fuzz.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"
#include "rtc/signal_text.h"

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
  return 0;
}
