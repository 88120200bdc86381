#include "rtc/red.h"

#include <algorithm>
#include <cstring>

namespace ambrel::rtc {

RedEncoder::RedEncoder(uint8_t opusPayloadType, int redundancy)
    : pt_(opusPayloadType & 0x7f), redundancy_(std::clamp(redundancy, 0, kMaxRedundantFrames)) {}

size_t RedEncoder::encode(uint32_t timestamp, const uint8_t* frame, size_t size, uint8_t* out,
                          size_t cap) {
  size_t total = 1 + size;
  if (total > cap) return 0;
  // How many earlier frames go in, counting back from the newest.
  int blocks = 0;
  uint32_t lastOffset = 0;
  for (; blocks < held_; ++blocks) {
    const Held& h = history_[size_t(blocks)];
    // Unsigned: a timestamp that wrapped still gives the right distance.
    uint32_t offset = timestamp - h.timestamp;
    if (offset <= lastOffset || offset > kMaxRedOffset) break;
    if (total + 4 + h.size > cap) break;
    total += 4 + h.size;
    lastOffset = offset;
  }

  uint8_t* p = out;
  for (int i = blocks - 1; i >= 0; --i) {  // headers, oldest first
    const Held& h = history_[size_t(i)];
    uint32_t v = (timestamp - h.timestamp) << 10 | uint32_t(h.size);
    p[0] = uint8_t(0x80 | pt_);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
    p += 4;
  }
  *p++ = pt_;  // the current frame's: F clear, no offset or length
  for (int i = blocks - 1; i >= 0; --i) {
    const Held& h = history_[size_t(i)];
    std::memcpy(p, h.data.data(), h.size);
    p += h.size;
  }
  std::memcpy(p, frame, size);
  p += size;

  if (redundancy_ > 0) {
    if (size > kMaxRedBlock) {
      held_ = 0;  // it can't be repeated, so nothing before it can be either
    } else {
      std::move_backward(history_.begin(), history_.begin() + (redundancy_ - 1),
                         history_.begin() + redundancy_);
      Held& h = history_[0];
      h.timestamp = timestamp;
      h.size = size;
      std::memcpy(h.data.data(), frame, size);
      held_ = std::min(held_ + 1, redundancy_);
    }
  }
  return size_t(p - out);
}

}  // namespace ambrel::rtc
