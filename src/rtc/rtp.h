// RTP and RTCP as a sender of one audio stream needs them: the packet
// header, sender reports with the stream's CNAME, the demultiplexing of what
// arrives on the shared transport, and the SRTP key layout of DTLS-SRTP.
// Plain bytes in, plain bytes out; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ambrel::rtc {

inline constexpr size_t kRtpHeaderSize = 12;
// Room left after a packet for what SRTP or SRTCP adds (tag and index).
inline constexpr size_t kSrtpMaxTrailer = 16 + 4 + 128;

// Numbers the packets of one stream: the sequence number counts packets, the
// timestamp counts the audio's samples at 48 kHz. Both start where given.
class RtpStream {
 public:
  RtpStream(uint32_t ssrc, uint8_t payloadType, uint16_t firstSeq, uint32_t firstTimestamp)
      : ssrc_(ssrc), pt_(payloadType), seq_(firstSeq), ts_(firstTimestamp) {}

  // Writes the 12-byte header of the next packet into out and moves on by
  // samples. Returns the header's size.
  size_t writeHeader(uint8_t* out, uint32_t samples);

  uint32_t ssrc() const { return ssrc_; }
  // The payload type of the packets from the next one on.
  void setPayloadType(uint8_t pt) { pt_ = pt; }
  // The timestamp the next packet will carry.
  uint32_t nextTimestamp() const { return ts_; }
  uint32_t packetsSent() const { return packets_; }
  uint32_t octetsSent() const { return octets_; }
  // Counts payload bytes for sender reports.
  void countPayload(size_t n) { octets_ += uint32_t(n); }

 private:
  uint32_t ssrc_;
  uint8_t pt_;
  uint16_t seq_;
  uint32_t ts_;
  uint32_t packets_ = 0, octets_ = 0;
};

// A compound RTCP packet: a sender report (no report blocks) followed by a
// source description with the CNAME. ntp is the 64-bit NTP time of the
// report, rtpTime the same instant on the RTP clock. Returns its size, or 0
// when out (of size cap) is too small.
size_t writeSenderReport(uint8_t* out, size_t cap, uint32_t ssrc, uint64_t ntp, uint32_t rtpTime,
                         uint32_t packets, uint32_t octets, std::string_view cname);

// What a datagram on the connection is, by its first byte (RFC 7983) and,
// for RTP and RTCP, its second.
enum class PacketKind { kStun, kDtls, kRtp, kRtcp, kOther };
PacketKind classify(const uint8_t* data, size_t size);

// Walks a compound RTCP packet and counts its packets; -1 when the lengths
// do not add up (a malformed packet).
int countRtcpPackets(const uint8_t* data, size_t size);

// The SRTP master keys (16-byte key then 14-byte salt) of both directions,
// from the 60 bytes exported under "EXTRACTOR-dtls_srtp": client key |
// server key | client salt | server salt.
struct SrtpKeys {
  std::array<uint8_t, 30> local, remote;
};
SrtpKeys splitSrtpKeys(const uint8_t (&material)[60], bool weAreDtlsServer);

// The current time as a 64-bit NTP timestamp.
uint64_t ntpNow();

}  // namespace ambrel::rtc
