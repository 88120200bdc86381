// The Ogg Opus reader fed as a pipe: arbitrary bytes arriving in arbitrary
// read sizes. What it hands on is checked against a plain walk of the same
// bytes, page by page, written here without libogg.
#include <chrono>
#include <cstring>

#include "capture/ogg_read.h"
#include "fuzz.h"

using namespace ambrel;

namespace {

uint32_t crcTable[256];

void makeCrcTable() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
    crcTable[i] = r;
  }
}

uint32_t le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

struct Expected {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int64_t> nanos;
  bool cleanEnd = false;  // the bytes end at a page boundary after good pages
};

// Walks whole pages: capture pattern, header, lacing, checksum. Stops at the
// first thing that is not a good page.
Expected walk(const uint8_t* d, size_t n) {
  Expected e;
  size_t at = 0;
  bool first = true;
  uint64_t previous = 0;
  for (;;) {
    size_t rest = n - at;
    if (rest == 0) {
      e.cleanEnd = !first;
      return e;
    }
    if (std::memcmp(d + at, "OggS", std::min<size_t>(rest, 4)) != 0) return e;
    if (rest < 27) return e;
    size_t segs = d[at + 26];
    if (rest < 27 + segs) return e;
    size_t body = 0;
    for (size_t i = 0; i < segs; ++i) body += d[at + 27 + i];
    size_t len = 27 + segs + body;
    if (rest < len) return e;
    uint32_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
      uint8_t b = (i >= 22 && i < 26) ? 0 : d[at + i];
      crc = (crc << 8) ^ crcTable[((crc >> 24) & 0xff) ^ b];
    }
    if (crc != le32(d + at + 22)) return e;
    const uint8_t* payload = d + at + 27 + segs;
    uint64_t granule = le32(d + at + 6) | uint64_t(le32(d + at + 10)) << 32;
    bool bos = d[at + 5] & 2;
    at += len;
    if (first) {
      if (!bos || body < 8 || std::memcmp(payload, "OpusHead", 8) != 0) return e;
      first = false;
      continue;
    }
    if (body == 0 || (body >= 8 && std::memcmp(payload, "OpusTags", 8) == 0)) continue;
    int64_t ns = 20000000;
    if (previous != 0 && previous < granule) {
      ns = static_cast<int64_t>((granule - previous) * uint64_t{1000000000}) / 48000;
    }
    previous = granule;
    e.packets.emplace_back(payload, payload + body);
    e.nanos.push_back(ns);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (makeCrcTable(), true);
  (void)ready;
  if (size < 1) return 0;
  // The first byte sets the pipe's read sizes.
  size_t step = 1 + data[0] % 97;
  data += 1;
  size -= 1;
  size_t at = 0;
  int reads = 0;
  ByteSource src = [&](uint8_t* buf, size_t len) -> Result<size_t> {
    size_t n = std::min({len, size - at, step + size_t(reads++ % 3) * 61});
    std::memcpy(buf, data + at, n);
    at += n;
    return n;
  };
  std::vector<OpusPacket> got;
  Error err = readOpus(src, [&](OpusPacket p) {
    got.push_back(std::move(p));
    return Error();
  });
  fuzz::check(!err.ok(), "the reader always ends with an error");

  Expected want = walk(data, size);
  fuzz::check(got.size() == want.packets.size(), "as many packets as whole good pages");
  for (size_t i = 0; i < got.size(); ++i) {
    fuzz::check(got[i].Data == want.packets[i], "packet bytes");
    fuzz::check(got[i].Duration.count() == want.nanos[i], "packet duration");
  }
  if (want.cleanEnd) fuzz::check(err.is(errEOF), "a stream ending at a page boundary is EOF");
  return 0;
}
