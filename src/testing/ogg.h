// Ogg Opus streams made by hand for tests (header only): pages with valid
// checksums, the two Opus header pages, and audio pages of 40 bytes.
#pragma once

#include <ogg/ogg.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace ambrel {

// One Ogg page holding payload, with a valid checksum.
inline std::string oggPage(const std::string& payload, int64_t granule, bool bos = false,
                    uint32_t seq = 0) {
  std::string lacing;
  if (!payload.empty()) {
    size_t left = payload.size();
    while (left >= 255) {
      lacing += static_cast<char>(255);
      left -= 255;
    }
    lacing += static_cast<char>(left);
  }
  std::string header(27, '\0');
  std::memcpy(header.data(), "OggS", 4);
  header[5] = bos ? 2 : 0;
  for (int i = 0; i < 8; ++i) header[6 + i] = static_cast<char>(uint64_t(granule) >> (8 * i));
  const uint32_t serial = 0x414D4252;
  for (int i = 0; i < 4; ++i) header[14 + i] = static_cast<char>(serial >> (8 * i));
  for (int i = 0; i < 4; ++i) header[18 + i] = static_cast<char>(seq >> (8 * i));
  header[26] = static_cast<char>(lacing.size());
  header += lacing;
  std::string body = payload;
  ogg_page og;
  og.header = reinterpret_cast<unsigned char*>(header.data());
  og.header_len = static_cast<long>(header.size());
  og.body = reinterpret_cast<unsigned char*>(body.data());
  og.body_len = static_cast<long>(body.size());
  ogg_page_checksum_set(&og);
  return header + body;
}

inline std::string opusHead() {
  std::string h = "OpusHead";
  h += '\x01';                              // version
  h += '\x01';                              // channels
  h += std::string("\x38\x01", 2);          // pre-skip 312
  h += std::string("\x80\xbb\x00\x00", 4);  // 48000 Hz
  h += std::string("\x00\x00\x00", 3);      // gain, mapping family
  return h;
}

inline std::string opusTags() {
  std::string t = "OpusTags";
  t += std::string("\x06\x00\x00\x00", 4) + "ambrel";
  t += std::string("\x00\x00\x00\x00", 4);
  return t;
}

inline std::string headerPages() {
  return oggPage(opusHead(), 0, true, 0) + oggPage(opusTags(), 0);
}

inline std::string audio(int64_t granule, char fill = 'a') {
  return oggPage(std::string(40, fill), granule);
}

}  // namespace ambrel
