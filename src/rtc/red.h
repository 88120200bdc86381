// Redundant audio (RFC 2198, "audio/red"): each packet carries the current
// Opus frame and, before it, copies of the one or two frames sent just
// before, so that a phone which loses a packet on the Wi-Fi rebuilds it from
// the next one. The media server hands RED on to phones that negotiate it and
// strips it to the plain Opus frame for the others. Plain bytes in, plain
// bytes out; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ambrel::rtc {

// How many earlier frames each packet repeats when a track is published: 2
// rides out a burst of two lost packets, at three times the bitrate. 0
// publishes plain "audio/opus" (no RED offered at all).
inline constexpr int kRedundantFrames = 2;
// The most earlier frames a packet may repeat.
inline constexpr int kMaxRedundantFrames = 2;

// The payload type of RED in the offer (what browsers and the media server
// use); its format parameters name the Opus payload type once per block.
inline constexpr int kRedPayloadType = 63;

// The largest timestamp offset and length a redundant block can state.
inline constexpr uint32_t kMaxRedOffset = 0x3fff;
inline constexpr size_t kMaxRedBlock = 0x3ff;

// Builds the RED payloads of one stream, frame by frame, in the order sent.
// A packet repeats the frames sent just before it, oldest first, each with its
// 4-byte block header (F bit, Opus payload type, timestamp offset from the
// current frame, length) and ends with the 1-byte header of the current frame.
// An earlier frame is repeated only while the run back from the current one
// is unbroken: a frame too far back for the 14-bit offset (or at the same
// timestamp), too long for the 10-bit length, or not fitting the packet ends
// the run, so the n-th block before the current frame is always the packet
// sent n packets earlier (the media server relies on that).
class RedEncoder {
 public:
  // redundancy: earlier frames per packet, 0 to kMaxRedundantFrames.
  RedEncoder(uint8_t opusPayloadType, int redundancy);

  // Writes the RED payload of `frame` (Opus, RTP timestamp `timestamp`) into
  // out, at most cap bytes, and remembers the frame for the packets after it.
  // Returns the payload's size; 0 (and nothing remembered) when even the frame
  // alone with its header does not fit.
  size_t encode(uint32_t timestamp, const uint8_t* frame, size_t size, uint8_t* out, size_t cap);

  // Forgets the earlier frames: the next packet carries none.
  void reset() { held_ = 0; }

 private:
  struct Held {
    uint32_t timestamp = 0;
    size_t size = 0;
    std::array<uint8_t, kMaxRedBlock> data{};
  };

  uint8_t pt_;
  int redundancy_;
  // The last frames sent, newest first; held_ of them are valid.
  std::array<Held, kMaxRedundantFrames> history_{};
  int held_ = 0;
};

}  // namespace ambrel::rtc
