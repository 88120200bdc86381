/*
 * Packs and reads RTP and RTCP bytes by hand, big-endian. Only RtpStream keeps state, the
 * numbering of one stream; writeSenderReport takes its counts as arguments, so the caller carries
 * them across. For arriving data, classify sorts datagrams by their leading bytes and
 * countRtcpPackets follows the length fields of a compound.
 */
#include "rtc/rtp.h"

#include <chrono>
#include <cstring>

namespace ambrel::rtc {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

// The header carries the numbers as they stood before the call; samples is this packet's length
// and only shifts the next timestamp. Payload bytes are counted apart from this, through
// countPayload.
size_t RtpStream::writeHeader(uint8_t* out, uint32_t samples) {
  out[0] = 0x80;  // version 2, no padding, no extension, no CSRC
  out[1] = pt_ & 0x7f;
  put16(out + 2, seq_);
  put32(out + 4, ts_);
  put32(out + 8, ssrc_);
  ++seq_;
  ts_ += samples;
  ++packets_;
  return kRtpHeaderSize;
}

size_t writeSenderReport(uint8_t* out, size_t cap, uint32_t ssrc, uint64_t ntp, uint32_t rtpTime,
                         uint32_t packets, uint32_t octets, std::string_view cname) {
  // The item's length field is a single byte.
  if (cname.size() > 255) cname = cname.substr(0, 255);
  // SDES chunk: SSRC, CNAME item (type, length, text), then at least one
  // zero byte ending the item list, padded to a multiple of four.
  size_t chunk = 4 + 2 + cname.size() + 1;
  // Rounds up to whole 32-bit words: "abc" gives 4 + 2 + 3 + 1 = 10, so 12, and a size of 28 + 4 +
  // 12 = 44.
  chunk = (chunk + 3) & ~size_t(3);
  size_t size = 28 + 4 + chunk;
  if (cap < size) return 0;
  // These zeros serve as the end of the item list and its padding; nothing writes them later.
  std::memset(out, 0, size);
  out[0] = 0x80;  // version 2, no report blocks
  out[1] = 200;   // SR
  // RTCP lengths are in 32-bit words less one, so 28 bytes give 6.
  put16(out + 2, uint16_t(28 / 4 - 1));
  put32(out + 4, ssrc);
  put32(out + 8, uint32_t(ntp >> 32));
  put32(out + 12, uint32_t(ntp));
  put32(out + 16, rtpTime);
  put32(out + 20, packets);
  put32(out + 24, octets);
  uint8_t* s = out + 28;
  s[0] = 0x81;  // version 2, one chunk
  s[1] = 202;   // SDES
  put16(s + 2, uint16_t((4 + chunk) / 4 - 1));
  put32(s + 4, ssrc);
  s[8] = 1;  // CNAME
  s[9] = uint8_t(cname.size());
  std::memcpy(s + 10, cname.data(), cname.size());
  return size;
}

PacketKind classify(const uint8_t* data, size_t size) {
  if (size == 0) return PacketKind::kOther;
  uint8_t b = data[0];
  if (b <= 3) return PacketKind::kStun;
  if (b >= 20 && b <= 63) return PacketKind::kDtls;
  if (b >= 128 && b <= 191) {
    if (size < 4) return PacketKind::kOther;
    uint8_t pt = data[1];
    // In RTP this byte is the marker bit above the payload type: 111 with the marker is 239, still
    // outside the RTCP range. Types 64 to 95 with the marker would fall inside it.
    return pt >= 192 && pt <= 223 ? PacketKind::kRtcp : PacketKind::kRtp;
  }
  return PacketKind::kOther;
}

int countRtcpPackets(const uint8_t* data, size_t size) {
  int n = 0;
  while (size > 0) {
    if (size < 4 || (data[0] >> 6) != 2) return -1;
    // A length field of 0 still means 4 bytes, so each round advances and the loop ends.
    size_t len = (size_t(data[2]) << 8 | data[3]) * 4 + 4;
    if (len > size) return -1;
    data += len;
    size -= len;
    ++n;
  }
  return n;
}

SrtpKeys splitSrtpKeys(const uint8_t (&m)[60], bool weAreDtlsServer) {
  const uint8_t* clientKey = m;
  const uint8_t* serverKey = m + 16;
  const uint8_t* clientSalt = m + 32;
  const uint8_t* serverSalt = m + 46;
  SrtpKeys keys;
  auto fill = [](std::array<uint8_t, 30>& k, const uint8_t* key, const uint8_t* salt) {
    std::memcpy(k.data(), key, 16);
    std::memcpy(k.data() + 16, salt, 14);
  };
  if (weAreDtlsServer) {
    fill(keys.local, serverKey, serverSalt);
    fill(keys.remote, clientKey, clientSalt);
  } else {
    fill(keys.local, clientKey, clientSalt);
    fill(keys.remote, serverKey, serverSalt);
  }
  return keys;
}

uint64_t ntpNow() {
  using namespace std::chrono;
  // NTP counts from 1900, the system clock from 1970.
  constexpr uint64_t kEpochDelta = 2208988800ull;
  auto since = system_clock::now().time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto frac = duration_cast<nanoseconds>(since - secs).count();
  // frac is below 2^30, so the shift fits in 64 bits; half a second becomes 2^31.
  return (uint64_t(secs.count()) + kEpochDelta) << 32 |
         uint64_t((uint64_t(frac) << 32) / 1000000000ull);
}

}  // namespace ambrel::rtc
