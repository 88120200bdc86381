/*
 * Runs SrtpSender against real libsrtp sessions, with no network. A sink stores each protected
 * packet, and an inbound session with the same key unprotects it, so that the tests can read its
 * header and payload. The tests drive the sender from one thread and on the real clock, which is
 * why the report test has to sleep.
 */
#include "rtc/srtp_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ambrel::rtc {
namespace {

std::array<uint8_t, 30> testKey() {
  std::array<uint8_t, 30> k{};
  // Gives 1, 8, 15 and so on up to 204: all 30 bytes differ and none overflows, so the key and
  // salt parts are distinct.
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 1);
  return k;
}

// The sink captures this, so a Sent must stay in place and outlive its sender; the tests declare
// it first. Packets are copied because the sender's buffer is on its stack.
struct Sent {
  std::vector<std::vector<uint8_t>> packets;
  SrtpSender::Send sink() {
    return [this](const uint8_t* d, size_t n) { packets.emplace_back(d, d + n); };
  }
};

TEST(SrtpSender, KeepsTheNewestPacketsUntilStartedThenSendsThemInOrder) {
  ASSERT_TRUE(initSrtp().ok());
  Sent sent;
  SrtpSender sender(RtpStream(0x1234, 111, 100, 0), "cname", 3, sent.sink());
  // Five writes into a backlog of three: frames 0 and 1 are pushed out, yet keep the sequence
  // numbers 100 and 101 they were given.
  for (uint8_t i = 0; i < 5; ++i) {
    uint8_t payload[4] = {i, i, i, i};
    ASSERT_TRUE(sender.writeOpus(payload, sizeof payload, 960).ok());
  }
  EXPECT_TRUE(sent.packets.empty());

  SrtpHandle out = NewSrtpSession(testKey(), ssrc_any_outbound);
  SrtpHandle in = NewSrtpSession(testKey(), ssrc_any_inbound);
  ASSERT_TRUE(out && in);
  ASSERT_TRUE(sender.start(std::move(out)));
  uint8_t last[4] = {9, 9, 9, 9};
  ASSERT_TRUE(sender.writeOpus(last, sizeof last, 960).ok());

  // Packets 2, 3 and 4 of the backlog, then the new one.
  ASSERT_EQ(sent.packets.size(), 4u);
  const uint8_t want[] = {2, 3, 4, 9};
  for (size_t i = 0; i < 4; ++i) {
    auto p = sent.packets[i];
    int len = int(p.size());
    ASSERT_EQ(srtp_unprotect(in.get(), p.data(), &len), srtp_err_status_ok) << i;
    ASSERT_EQ(len, int(kRtpHeaderSize + 4));
    EXPECT_EQ(p[1] & 0x7f, 111);
    // Frames 2, 3 and 4 carry 102 to 104; the frame filled with 9 was the sixth written, so it
    // carries 105.
    EXPECT_EQ((p[2] << 8 | p[3]), 100 + int(want[i] == 9 ? 5 : want[i])) << i;
    EXPECT_EQ(p[kRtpHeaderSize], want[i]) << i;
  }
}

TEST(SrtpSender, SendsRedOnceToldTo) {
  ASSERT_TRUE(initSrtp().ok());
  Sent sent;
  SrtpSender sender(RtpStream(0x1234, 111, 7, 1000), "cname", 3, sent.sink());
  ASSERT_TRUE(sender.start(NewSrtpSession(testKey(), ssrc_any_outbound)));
  sender.setPayload(63, RedEncoder(111, 2));
  for (uint8_t i = 1; i <= 3; ++i) {
    uint8_t payload[2] = {i, i};
    ASSERT_TRUE(sender.writeOpus(payload, sizeof payload, 960).ok());
  }
  SrtpHandle in = NewSrtpSession(testKey(), ssrc_any_inbound);
  ASSERT_EQ(sent.packets.size(), 3u);
  // The third packet is the first with two earlier frames to repeat.
  auto p = sent.packets[2];
  int len = int(p.size());
  ASSERT_EQ(srtp_unprotect(in.get(), p.data(), &len), srtp_err_status_ok);
  EXPECT_EQ(p[1] & 0x7f, 63);
  EXPECT_EQ(uint32_t(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]), 1000u + 2 * 960);
  // Two 4-byte block headers (offsets 1920 and 960), the final header, then
  // frames 1, 2 and 3.
  const std::vector<uint8_t> want = {0xef, 0x1e, 0x00, 0x02, 0xef, 0x0f, 0x00, 0x02, 111,
                                     1,    1,    2,    2,    3,    3};
  // 0xef is 111 with the top bit set, for another header to follow. The offset sits above a 10-bit
  // length: 1920 with length 2 gives 1e 00 02, and 960 gives 0f 00 02.
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + kRtpHeaderSize, p.begin() + len), want);

  // Without an encoder the fourth packet holds its own frame alone, with no block headers.
  sender.setPayload(111, std::nullopt);
  uint8_t plain[2] = {4, 4};
  ASSERT_TRUE(sender.writeOpus(plain, sizeof plain, 960).ok());
  p = sent.packets[3];
  len = int(p.size());
  ASSERT_EQ(srtp_unprotect(in.get(), p.data(), &len), srtp_err_status_ok);
  EXPECT_EQ(p[1] & 0x7f, 111);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + kRtpHeaderSize, p.begin() + len),
            (std::vector<uint8_t>{4, 4}));
}

TEST(SrtpSender, SendsASenderReportAfterTheFirstSecond) {
  ASSERT_TRUE(initSrtp().ok());
  Sent sent;
  SrtpSender sender(RtpStream(0x5678, 111, 0, 0), "who", 50, sent.sink());
  ASSERT_TRUE(sender.start(NewSrtpSession(testKey(), ssrc_any_outbound)));
  uint8_t payload[10] = {};
  ASSERT_TRUE(sender.writeOpus(payload, sizeof payload, 960).ok());
  ASSERT_EQ(sent.packets.size(), 1u);
  std::this_thread::sleep_for(SrtpSender::kFirstReport + std::chrono::milliseconds(50));
  ASSERT_TRUE(sender.writeOpus(payload, sizeof payload, 960).ok());
  // The second write sends its audio packet first and then the report now due, so the report is
  // the third packet.
  ASSERT_EQ(sent.packets.size(), 3u);
  SrtpHandle in = NewSrtpSession(testKey(), ssrc_any_inbound);
  auto report = sent.packets[2];
  int len = int(report.size());
  ASSERT_EQ(srtp_unprotect_rtcp(in.get(), report.data(), &len), srtp_err_status_ok);
  EXPECT_EQ(report[1], 200);  // a sender report
  EXPECT_EQ(countRtcpPackets(report.data(), size_t(len)), 2);  // with the CNAME
}

TEST(SrtpSender, WritesFailOnceFailedOrClosed) {
  ASSERT_TRUE(initSrtp().ok());
  Sent sent;
  uint8_t payload[10] = {};
  {
    SrtpSender sender(RtpStream(1, 111, 0, 0), "c", 50, sent.sink());
    // The payload alone fills kMaxPacket, leaving no room for the RTP header. The refusal is not
    // lasting: the next write succeeds.
    uint8_t huge[kMaxPacket] = {};
    EXPECT_EQ(sender.writeOpus(huge, sizeof huge, 960).message(),
              "an audio packet of 1500 bytes is too large to send");
    sender.drop();
    EXPECT_TRUE(sender.writeOpus(payload, sizeof payload, 960).ok());  // goes nowhere
    sender.fail(Error("first"));
    sender.fail(Error("second"));
    EXPECT_EQ(sender.writeOpus(payload, sizeof payload, 960).message(), "first");
  }
  // A fresh sender is needed, as the first one's kept error would hide the closed message.
  SrtpSender sender(RtpStream(1, 111, 0, 0), "c", 50, sent.sink());
  EXPECT_TRUE(sender.close());
  EXPECT_FALSE(sender.close());
  EXPECT_EQ(sender.writeOpus(payload, sizeof payload, 960).message(),
            "the media connection is closed");
  // The refused session is freed with the argument, and release() then has to cope with a sender
  // that never started.
  EXPECT_FALSE(sender.start(NewSrtpSession(testKey(), ssrc_any_outbound)));
  sender.release();
  EXPECT_TRUE(sent.packets.empty());
}

}  // namespace
}  // namespace ambrel::rtc
