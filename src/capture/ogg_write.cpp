#include "capture/ogg_write.h"

#include <ogg/ogg.h>

#include <atomic>

#include "base/random.h"

namespace ambrel {

namespace {

void putLE16(std::string& out, uint16_t v) {
  out += char(v & 0xff);
  out += char(v >> 8);
}

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

}  // namespace

uint32_t randomOggSerial() {
  static std::atomic<uint32_t> count{0};
  uint32_t drawn = 0;
  if (!randomBytes(&drawn, sizeof drawn).ok()) {
    // A serial only tells streams apart: the clock serves when the random
    // source has nothing to give.
    auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    drawn = static_cast<uint32_t>(now) ^ static_cast<uint32_t>(now >> 32);
  }
  return drawn ^ (++count * 0x9e3779b9u);
}

struct OggOpusWriter::State {
  ogg_stream_state os{};
  int channels = 1;
  int64_t packetNo = 0;
  int64_t granule = kOggOpusPreSkip;
  bool ended = false;

  // Hands one packet to libogg and returns the pages it completes: all of
  // them when flush is set, so that every packet leaves at once.
  std::string put(const unsigned char* data, size_t size, bool bos, bool eos) {
    ogg_packet p{};
    p.packet = const_cast<unsigned char*>(data);
    p.bytes = static_cast<long>(size);
    p.b_o_s = bos ? 1 : 0;
    p.e_o_s = eos ? 1 : 0;
    p.granulepos = packetNo < 2 ? 0 : granule;
    p.packetno = packetNo++;
    ogg_stream_packetin(&os, &p);
    std::string out;
    ogg_page page;
    while (ogg_stream_flush(&os, &page) != 0) {
      out.append(reinterpret_cast<const char*>(page.header), static_cast<size_t>(page.header_len));
      out.append(reinterpret_cast<const char*>(page.body), static_cast<size_t>(page.body_len));
    }
    return out;
  }
};

OggOpusWriter::OggOpusWriter(int channels, uint32_t serial) : s_(std::make_unique<State>()) {
  ogg_stream_init(&s_->os, static_cast<int>(serial));
  s_->channels = channels == 2 ? 2 : 1;
}

OggOpusWriter::~OggOpusWriter() {
  ogg_stream_clear(&s_->os);
}

std::string OggOpusWriter::headers() {
  std::string head = "OpusHead";
  head += char(1);  // version
  head += char(s_->channels);
  putLE16(head, kOggOpusPreSkip);
  putLE32(head, 48000);  // the rate the audio was made at
  putLE16(head, 0);      // output gain
  head += char(0);       // channel mapping family 0: mono or stereo
  std::string tags = "OpusTags";
  const std::string vendor = "Ambrel";
  putLE32(tags, static_cast<uint32_t>(vendor.size()));
  tags += vendor;
  putLE32(tags, 0);  // no comments
  std::string out = s_->put(reinterpret_cast<const unsigned char*>(head.data()), head.size(),
                            /*bos=*/true, false);
  out += s_->put(reinterpret_cast<const unsigned char*>(tags.data()), tags.size(), false, false);
  return out;
}

std::string OggOpusWriter::packet(const std::vector<uint8_t>& data,
                                  std::chrono::nanoseconds duration) {
  if (s_->ended) return {};
  s_->granule += (duration.count() * 48 + 500000) / 1000000;
  return s_->put(data.data(), data.size(), false, false);
}

std::string OggOpusWriter::end() {
  if (s_->ended) return {};
  s_->ended = true;
  return s_->put(nullptr, 0, false, /*eos=*/true);
}

}  // namespace ambrel
