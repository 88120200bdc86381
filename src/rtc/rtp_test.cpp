/*
 * Checks the packet bytes against values worked out by hand. Header and report fields are read
 * back with be16, be32 or plain indexing, and the sender report also goes through countRtcpPackets
 * and classify, so the writer and the readers have to agree. Tables of cases cover malformed
 * compounds and the edges of the first-byte ranges.
 */
#include "rtc/rtp.h"

#include <gtest/gtest.h>

#include <vector>

namespace ambrel::rtc {
namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t be16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}

// Starts 256 samples short of the timestamp wrap, so the second row's timestamp is 960 - 256 =
// 704. A row's samples show up only in the timestamp of the row after it, and the last row's in
// nextTimestamp.
TEST(Rtp, HeadersCountPacketsAndSamplesAndWrap) {
  RtpStream s(0xCAFEBABE, 111, 65534, 0xFFFFFF00u);
  struct Want {
    uint32_t samples;
    uint16_t seq;
    uint32_t ts;
  } rows[] = {{960, 65534, 0xFFFFFF00u},
              {960, 65535, 0xFFFFFF00u + 960},
              {1920, 0, 0xFFFFFF00u + 1920},  // both wrap
              {480, 1, 0xFFFFFF00u + 3840}};
  for (const auto& r : rows) {
    uint8_t h[kRtpHeaderSize];
    ASSERT_EQ(s.writeHeader(h, r.samples), kRtpHeaderSize);
    EXPECT_EQ(h[0], 0x80);
    EXPECT_EQ(h[1], 111);
    EXPECT_EQ(be16(h + 2), r.seq);
    EXPECT_EQ(be32(h + 4), r.ts);
    EXPECT_EQ(be32(h + 8), 0xCAFEBABEu);
  }
  EXPECT_EQ(s.packetsSent(), 4u);
  EXPECT_EQ(s.nextTimestamp(), 0xFFFFFF00u + 4320);
}

TEST(Rtcp, SenderReportWithCnameIsAWellFormedCompound) {
  uint8_t buf[128];
  size_t n = writeSenderReport(buf, sizeof buf, 7, 0x0102030405060708ull, 99, 5, 800, "abc");
  ASSERT_GT(n, 0u);
  EXPECT_EQ(n % 4, 0u);
  // The report takes 28 bytes and the description 16. The walk reaches 2 only if both length
  // fields add up to exactly n.
  EXPECT_EQ(countRtcpPackets(buf, n), 2);
  EXPECT_EQ(buf[1], 200);
  EXPECT_EQ(be32(buf + 4), 7u);
  EXPECT_EQ(be32(buf + 8), 0x01020304u);
  EXPECT_EQ(be32(buf + 12), 0x05060708u);
  EXPECT_EQ(be32(buf + 16), 99u);
  EXPECT_EQ(be32(buf + 20), 5u);
  EXPECT_EQ(be32(buf + 24), 800u);
  EXPECT_EQ(buf[28 + 1], 202);
  EXPECT_EQ(buf[28 + 8], 1);  // CNAME
  EXPECT_EQ(buf[28 + 9], 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 38), 3), "abc");
  EXPECT_EQ(classify(buf, n), PacketKind::kRtcp);
  EXPECT_EQ(writeSenderReport(buf, 20, 7, 0, 0, 0, 0, "abc"), 0u) << "too small a buffer";
}

// A length field of 1 means 8 bytes and 9 means 40, more than the 8 present. The second case ends
// in a bare 4-byte header with length 0, which still counts as a packet. Empty input is zero
// packets, not an error.
TEST(Rtcp, MalformedCompoundsAreRefused) {
  struct Case {
    std::vector<uint8_t> bytes;
    int want;
  } cases[] = {
      {{0x80, 201, 0, 1, 0, 0, 0, 1}, 1},
      {{0x80, 201, 0, 1, 0, 0, 0, 1, 0x80, 207, 0, 0}, 2},
      {{0x80, 201, 0, 9, 0, 0, 0, 1}, -1},  // longer than what is there
      {{0x40, 201, 0, 0}, -1},              // version 1
      {{0x80, 201}, -1},
      {{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countRtcpPackets(c.bytes.data(), c.bytes.size()), c.want);
  }
}

// 63 is the last DTLS value and 64 belongs to no kind; 0xdf is 223, the last RTCP type. RTP and
// RTCP need four bytes, so {0x80, 111} is kOther, while a single byte is enough for DTLS.
TEST(Demux, FirstByteDecides) {
  struct Case {
    std::vector<uint8_t> bytes;
    PacketKind want;
  } cases[] = {
      {{0x00, 0x01, 0, 0}, PacketKind::kStun},
      {{0x01, 0x01}, PacketKind::kStun},
      {{22, 0xfe, 0xfd}, PacketKind::kDtls},
      {{63}, PacketKind::kDtls},
      {{0x80, 111, 0, 1}, PacketKind::kRtp},
      {{0x80, 200, 0, 6}, PacketKind::kRtcp},
      {{0x81, 201, 0, 7}, PacketKind::kRtcp},
      {{0x80, 0xdf, 0, 1}, PacketKind::kRtcp},
      {{0x80, 111}, PacketKind::kOther},
      {{4}, PacketKind::kOther},
      {{64}, PacketKind::kOther},
      {{192}, PacketKind::kOther},
      {{}, PacketKind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.bytes.data(), c.bytes.size()), c.want)
        << int(c.bytes.empty() ? -1 : c.bytes[0]);
  }
}

TEST(Srtp, KeyLayoutFollowsTheDtlsRole) {
  uint8_t m[60];
  // Each byte holds its own offset, so a wrong key or salt shows where it was taken from.
  for (int i = 0; i < 60; ++i) m[i] = uint8_t(i);
  // client key 0..15 | server key 16..31 | client salt 32..45 | server salt 46..59
  auto expect = [](const std::array<uint8_t, 30>& k, int key, int salt) {
    for (int i = 0; i < 16; ++i) EXPECT_EQ(k[i], key + i);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(k[16 + i], salt + i);
  };
  SrtpKeys server = splitSrtpKeys(m, true);
  expect(server.local, 16, 46);
  expect(server.remote, 0, 32);
  SrtpKeys client = splitSrtpKeys(m, false);
  expect(client.local, 0, 32);
  expect(client.remote, 16, 46);
}

}  // namespace
}  // namespace ambrel::rtc
