/*
 * Checks the text of the offer and the reading of answers and candidate lines. Offers are searched
 * for whole lines, so their order is pinned only where a test compares it. Most answers come from
 * answer(), which puts a session part with a fingerprint in front of the media lines of the case.
 * The tables then compare either the parsed values or the exact error message.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

namespace ambrel::rtc {
namespace {

// An answer the way livekit-server writes one, with the fingerprint at
// session level; {M} is replaced per case.
std::string answer(std::string_view media, std::string_view session = "") {
  std::string s =
      "v=0\r\n"
      "o=- 1 2 IN IP4 0.0.0.0\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=fingerprint:sha-256 AA:BB:CC\r\n"
      "a=group:BUNDLE 0\r\n";
  // Session lines have to precede the media, since whatever follows an m= line belongs to that
  // section.
  s += session;
  s += media;
  return s;
}

// Has no fingerprint of its own, so cases using it get "AA:BB:CC" from the session part unless
// they append one.
constexpr std::string_view kAudio =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:active\r\n"
    "a=mid:0\r\n"
    "a=ice-ufrag:srvU\r\n"
    "a=ice-pwd:srvPasswordPasswordPassword\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:111 opus/48000/2\r\n";

TEST(Offer, DeclaresEverythingTheServerInsistsOn) {
  OfferParams p;
  p.sessionId = 42;
  p.iceUfrag = "uf";
  p.icePwd = "pw";
  p.fingerprint = "01:02";
  p.streamId = "stream";
  p.trackId = "track";
  p.cname = "cn";
  // Above 2^31, so it would come out negative if it were formatted as a signed 32-bit number.
  p.ssrc = 3735928559u;
  std::string sdp = buildOffer(p);
  // The CRLF is part of each search, so a line with anything extra at its end does not match.
  for (const char* line :
       {"o=- 42 2 IN IP4 127.0.0.1\r\n", "a=group:BUNDLE 0\r\n",
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", "a=ice-ufrag:uf\r\n", "a=ice-pwd:pw\r\n",
        "a=fingerprint:sha-256 01:02\r\n", "a=setup:actpass\r\n", "a=mid:0\r\n", "a=sendonly\r\n",
        "a=rtcp-mux\r\n", "a=rtpmap:111 OPUS/48000/2\r\n", "a=ssrc:3735928559 cname:cn\r\n",
        "a=ssrc:3735928559 msid:stream track\r\n", "a=msid:stream track\r\n"}) {
    EXPECT_NE(sdp.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(sdp.starts_with("v=0\r\n"));
  // The search covers the whole text, so the values set above must not contain "red" either.
  EXPECT_EQ(sdp.find("red"), std::string::npos);
}

// The m= line is matched as one string because the order "63 111" is the point: RED stands ahead
// of Opus there, and the rtpmap lines follow the same order.
TEST(Offer, RedGoesBeforeOpus) {
  OfferParams p;
  p.redPayloadType = 63;
  std::string sdp = buildOffer(p);
  for (const char* line : {"m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\n", "a=rtpmap:63 red/48000/2\r\n",
                           "a=fmtp:63 111/111\r\n", "a=rtpmap:111 OPUS/48000/2\r\n"}) {
    EXPECT_NE(sdp.find(line), std::string::npos) << line;
  }
  EXPECT_LT(sdp.find("a=rtpmap:63"), sdp.find("a=rtpmap:111"));
}

// An audio section offering formats, with ICE credentials.
std::string withFormats(std::string_view formats) {
  return "m=audio 9 UDP/TLS/RTP/SAVPF " + std::string(formats) +
         "\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n";
}

// The hash is expected in lower case throughout, also in the row that writes "SHA-256". The
// ice-lite row has bare LF line ends and no setup line, which leaves us the DTLS server. The rows
// without a usable payload type still succeed, with -1, so dealing with that is up to the caller.
TEST(Answer, Readings) {
  struct Case {
    const char* name;
    std::string sdp;
    std::string ufrag, fingerprint;
    DtlsRole role;
    bool lite;
    int payloadType = 111;
  } cases[] = {
      {"as the server writes it", answer(kAudio), "srvU", "AA:BB:CC", DtlsRole::kServer, false},
      {"media-level fingerprint wins",
       answer(std::string(kAudio) + "a=fingerprint:SHA-256 DD:EE\r\n"), "srvU", "DD:EE",
       DtlsRole::kServer, false},
      {"passive makes us the client",
       answer("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=setup:passive\r\na=ice-ufrag:u\r\n"
              "a=ice-pwd:p\r\n"),
       "u", "AA:BB:CC", DtlsRole::kClient, false},
      {"session-level credentials and ice-lite",
       answer("m=audio 9 UDP/TLS/RTP/SAVPF 111\n", "a=ice-lite\na=ice-ufrag:s\na=ice-pwd:p\n"), "s",
       "AA:BB:CC", DtlsRole::kServer, true},
      {"RED chosen", answer(withFormats("63 111")), "u", "AA:BB:CC", DtlsRole::kServer, false, 63},
      {"Opus ahead of RED", answer(withFormats("111 63")), "u", "AA:BB:CC", DtlsRole::kServer,
       false, 111},
      {"no payload type", answer(withFormats("")), "u", "AA:BB:CC", DtlsRole::kServer, false, -1},
      {"not a payload type", answer(withFormats("1111")), "u", "AA:BB:CC", DtlsRole::kServer,
       false, -1},
  };
  for (const auto& c : cases) {
    auto a = parseAnswer(c.sdp);
    // Has to be an ASSERT: the lines below read the value, which a failed result does not have.
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().message();
    EXPECT_EQ(a->iceUfrag, c.ufrag) << c.name;
    EXPECT_EQ(a->fingerprint, c.fingerprint) << c.name;
    EXPECT_EQ(a->fingerprintHash, "sha-256") << c.name;
    EXPECT_EQ(a->role, c.role) << c.name;
    EXPECT_EQ(a->iceLite, c.lite) << c.name;
    EXPECT_EQ(a->payloadType, c.payloadType) << c.name;
  }
}

// parseAnswer checks for the section, port 0, credentials, fingerprint and setup in that order, so
// a row must pass the checks ahead of the one it aims at. The port 0 row lacks credentials too,
// yet gets the rejection message. The video row has credentials, but in a section that is skipped.
// The fingerprint row does without answer(), which would supply one.
TEST(Answer, RefusalsSayWhy) {
  struct Case {
    std::string sdp;
    const char* want;
  } cases[] = {
      {answer("m=audio 0 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n"),
       "the media server rejected the audio track"},
      {answer(""), "the media server's answer has no audio section"},
      {answer("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"),
       "the media server's answer has no audio section"},
      {answer("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:u\r\n"),
       "the media server's answer has no ICE credentials"},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n",
       "the media server's answer has no certificate fingerprint"},
      {answer("m=audio 9 X 111\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=setup:holdconn\r\n"),
       "the media server's answer has an unusable DTLS setup \"holdconn\""},
      {"", "the media server's answer has no audio section"},
  };
  for (const auto& c : cases) {
    auto a = parseAnswer(c.sdp);
    ASSERT_FALSE(a.ok()) << c.want;
    EXPECT_EQ(a.error().message(), c.want);
  }
}

// The address comes back as written, IPv6 included. The fourth line does hold an address, but it
// ends after five words, before any "typ", and so gives nothing.
TEST(Candidates, AddressIsTheFifthField) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
  } cases[] = {
      {"candidate:2878742611 1 udp 2130706431 127.0.0.1 27882 typ host ufrag x", "127.0.0.1"},
      {"a=candidate:1 1 tcp 1671430143 10.77.0.2 7881 typ host tcptype passive", "10.77.0.2"},
      {"candidate:1 1 udp 1 fe80::1 9 typ host", "fe80::1"},
      {"candidate:1 1 udp 1 10.0.0.1", std::nullopt},
      {"not a candidate", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(candidateAddress(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace ambrel::rtc
