/*
 * Checks RedEncoder by encoding runs of frames and reading each payload back into blocks. The
 * encode helper sizes the output to what was written, readRed undoes the format on its own without
 * help from the encoder, and the tests compare the blocks with what each packet should repeat. One
 * test compares raw bytes, so that an error shared by writer and reader would still show.
 */
#include "rtc/red.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambrel::rtc {
namespace {

// Fits in 7 bits, so the top bit of a header byte is free for F: 0x6f in the last header, 0xef in
// the others.
constexpr uint8_t kOpus = 111;

struct Block {
  int pt;
  uint32_t offset;  // 0 for the current frame
  std::string data;
  bool operator==(const Block&) const = default;
};

// Reads a RED payload back as RFC 2198 lays it out: 4-byte headers with the
// F bit set, one 1-byte header, then the blocks' data in the same order.
std::vector<Block> readRed(const std::vector<uint8_t>& p) {
  std::vector<Block> blocks;
  std::vector<size_t> lengths;
  size_t at = 0;
  // A set top bit means that another header follows, so the loop ends at the current frame's
  // 1-byte header.
  while (at < p.size() && (p[at] & 0x80) != 0) {
    EXPECT_LE(at + 4, p.size());
    // The 24 bits after the first byte are a 14-bit offset and a 10-bit length: 0x0f0003 gives 960
    // and 3.
    uint32_t v = uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
    blocks.push_back({p[at] & 0x7f, v >> 10, ""});
    lengths.push_back(v & 0x3ff);
    at += 4;
  }
  EXPECT_LT(at, p.size());
  blocks.push_back({p[at] & 0x7f, 0, ""});
  ++at;
  // The data starts after all the headers, in the same order, so the lengths had to be kept until
  // now. The last block has none.
  for (size_t i = 0; i + 1 < blocks.size(); ++i) {
    blocks[i].data.assign(p.begin() + long(at), p.begin() + long(at + lengths[i]));
    at += lengths[i];
  }
  // The current frame states no length: it is whatever remains.
  blocks.back().data.assign(p.begin() + long(at), p.end());
  return blocks;
}

std::vector<uint8_t> encode(RedEncoder& red, uint32_t ts, const std::string& frame,
                            size_t cap = 1500) {
  std::vector<uint8_t> out(cap);
  size_t n = red.encode(ts, reinterpret_cast<const uint8_t*>(frame.data()), frame.size(),
                        out.data(), cap);
  // When encode returns 0 this leaves an empty vector, which the tests take for "nothing written".
  out.resize(n);
  return out;
}

TEST(Red, BlockHeadersAreRfc2198) {
  RedEncoder red(kOpus, 2);
  // The first packet has no history: the 1-byte header, then the frame.
  EXPECT_EQ(encode(red, 1000, "abc"), (std::vector<uint8_t>{kOpus, 'a', 'b', 'c'}));
  // Then F=1 | PT 111, offset 960 (14 bits), length 3 (10 bits), the final
  // header, the earlier frame, the current one.
  EXPECT_EQ(encode(red, 1960, "de"), (std::vector<uint8_t>{0x80 | kOpus, 0x0f, 0x00, 0x03, kOpus,
                                                           'a', 'b', 'c', 'd', 'e'}));
}

// Each frame lists the blocks its packet should hold, oldest first. In the gap case 16384 is one
// more than the 14-bit offset can state, so "b" ends the run and "a" is not looked at. In the wrap
// case 0 - 0xfffffc40 is 960 in 32 bits. In the last case 17 bytes hold the final header, "cccc"
// and one 8-byte repeat; a second repeat would need 25.
TEST(Red, Sequences) {
  struct Frame {
    uint32_t ts;
    std::string data;
    std::vector<Block> want;
    size_t cap = 1500;
  };
  // 1024 bytes, one more than the 10-bit length can state.
  const std::string big(kMaxRedBlock + 1, 'x');
  struct Case {
    const char* name;
    int redundancy;
    std::vector<Frame> frames;
  } cases[] = {
      {"two earlier frames, oldest first",
       2,
       {{0, "a", {{111, 0, "a"}}},
        {960, "b", {{111, 960, "a"}, {111, 0, "b"}}},
        {1920, "c", {{111, 1920, "a"}, {111, 960, "b"}, {111, 0, "c"}}},
        {2880, "d", {{111, 1920, "b"}, {111, 960, "c"}, {111, 0, "d"}}}}},
      {"one earlier frame",
       1,
       {{0, "a", {{111, 0, "a"}}},
        {960, "b", {{111, 960, "a"}, {111, 0, "b"}}},
        {1920, "c", {{111, 960, "b"}, {111, 0, "c"}}}}},
      {"none: the frame alone", 0, {{0, "a", {{111, 0, "a"}}}, {960, "b", {{111, 0, "b"}}}}},
      {"a gap beyond the 14-bit offset ends the run",
       2,
       {{0, "a", {{111, 0, "a"}}},
        {960, "b", {{111, 960, "a"}, {111, 0, "b"}}},
        {960 + 16384, "c", {{111, 0, "c"}}},
        {1920 + 16384, "d", {{111, 960, "c"}, {111, 0, "d"}}},
        {2880 + 16384, "e", {{111, 1920, "c"}, {111, 960, "d"}, {111, 0, "e"}}}}},
      {"a gap that the older frame can't span keeps the newer one",
       2,
       {{0, "a", {{111, 0, "a"}}},
        {16000, "b", {{111, 16000, "a"}, {111, 0, "b"}}},
        {16960, "c", {{111, 960, "b"}, {111, 0, "c"}}}}},
      {"the same timestamp twice is not repeated",
       2,
       {{0, "a", {{111, 0, "a"}}},
        {0, "b", {{111, 0, "b"}}},
        {960, "c", {{111, 960, "b"}, {111, 0, "c"}}}}},
      {"the timestamp wraps",
       2,
       {{0xfffffc40u, "a", {{111, 0, "a"}}},
        {0, "b", {{111, 960, "a"}, {111, 0, "b"}}},
        {960, "c", {{111, 1920, "a"}, {111, 960, "b"}, {111, 0, "c"}}}}},
      {"a frame too long for a block is sent, not repeated",
       2,
       {{0, "a", {{111, 0, "a"}}},
        {960, big, {{111, 960, "a"}, {111, 0, big}}},
        {1920, "c", {{111, 0, "c"}}},
        {2880, "d", {{111, 960, "c"}, {111, 0, "d"}}}}},
      {"a packet too small for both drops the older",
       2,
       {{0, "aaaa", {{111, 0, "aaaa"}}},
        {960, "bbbb", {{111, 960, "aaaa"}, {111, 0, "bbbb"}}},
        {1920, "cccc", {{111, 960, "bbbb"}, {111, 0, "cccc"}}, 1 + 4 + 4 + 4 + 4}}},
  };
  for (const auto& c : cases) {
    // A new encoder for each case, since history carries over from frame to frame.
    RedEncoder red(kOpus, c.redundancy);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const Frame& f = c.frames[i];
      EXPECT_EQ(readRed(encode(red, f.ts, f.data, f.cap)), f.want) << c.name << ", frame " << i;
    }
  }
}

TEST(Red, TooSmallForTheFrameWritesNothingAndRemembersNothing) {
  RedEncoder red(kOpus, 2);
  EXPECT_EQ(encode(red, 0, "a").size(), 2u);
  // The frame needs 5 bytes with its header and gets 4.
  EXPECT_TRUE(encode(red, 960, "bbbb", 4).empty());
  // "b" was never sent, so the next packet still repeats "a" only.
  EXPECT_EQ(readRed(encode(red, 1920, "c")),
            (std::vector<Block>{{111, 1920, "a"}, {111, 0, "c"}}));
}

TEST(Red, ResetForgetsTheEarlierFrames) {
  RedEncoder red(kOpus, 2);
  encode(red, 0, "a");
  // At an offset of 960 "a" would otherwise be repeated.
  red.reset();
  EXPECT_EQ(readRed(encode(red, 960, "b")), (std::vector<Block>{{111, 0, "b"}}));
}

}  // namespace
}  // namespace ambrel::rtc
