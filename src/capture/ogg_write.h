// An Ogg Opus stream made from Opus packets taken from the middle of a feed:
// fresh identification and comment headers, a serial number of its own, and
// granule positions that count 48 kHz samples from the first packet on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ambrel {

// Samples a player drops at the start: a decoder that starts mid-stream
// needs about 80 ms to settle.
inline constexpr uint16_t kOggOpusPreSkip = 3840;

// A serial number for a new stream, different each call in all likelihood.
uint32_t randomOggSerial();

class OggOpusWriter {
 public:
  // channels: what the packets were encoded with (1 or 2); serial: the
  // stream's serial number.
  OggOpusWriter(int channels, uint32_t serial);
  ~OggOpusWriter();
  OggOpusWriter(const OggOpusWriter&) = delete;
  OggOpusWriter& operator=(const OggOpusWriter&) = delete;

  // The two header pages (OpusHead, then OpusTags), to send first.
  std::string headers();
  // One page holding the packet, whose audio lasts duration (rounded to
  // 48 kHz samples). Its granule position is kOggOpusPreSkip plus the
  // samples of every packet so far, this one included.
  std::string packet(const std::vector<uint8_t>& data, std::chrono::nanoseconds duration);
  // The last page: an empty packet marking the end of the stream.
  std::string end();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace ambrel
