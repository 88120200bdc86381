#include "capture/ogg_read.h"

#include <ogg/ogg.h>

#include <cstring>

namespace ambrel {

namespace {

constexpr size_t kReadSize = 4096;
constexpr auto kDefaultDuration = std::chrono::milliseconds(20);

// One Ogg page: its whole payload and its granule position.
struct OggPage {
  std::vector<uint8_t> payload;
  uint64_t granule = 0;
  bool first = false;  // beginning of stream
};

// Reads whole Ogg pages from a byte source, verifying each page's checksum.
// A damaged page, or bytes that are not a page where one must begin, end the
// reading with an error: nothing is skipped.
class OggPageReader {
 public:
  explicit OggPageReader(const ByteSource& src) : src_(src) { ogg_sync_init(&sync_); }
  ~OggPageReader() { ogg_sync_clear(&sync_); }
  OggPageReader(const OggPageReader&) = delete;
  OggPageReader& operator=(const OggPageReader&) = delete;

  // The next page, errEOF when the stream ends (even inside a page), or the
  // error that made it unreadable.
  Result<OggPage> next() {
    for (;;) {
      const unsigned char* at = sync_.data + sync_.returned;
      const long buffered = sync_.fill - sync_.returned;
      const bool pageStart = buffered >= 4 && std::memcmp(at, "OggS", 4) == 0;
      ogg_page og;
      long n = ogg_sync_pageseek(&sync_, &og);
      if (n > 0) {
        OggPage page;
        page.payload.assign(og.body, og.body + og.body_len);
        page.granule = static_cast<uint64_t>(ogg_page_granulepos(&og));
        page.first = ogg_page_bos(&og) != 0;
        return page;
      }
      if (n < 0) {
        return Error(pageStart ? "damaged Ogg stream: page checksum mismatch"
                               : "damaged Ogg stream: no page where one must begin");
      }
      char* buf = ogg_sync_buffer(&sync_, kReadSize);
      if (buf == nullptr) return Error("damaged Ogg stream: out of memory");
      Result<size_t> got = src_(reinterpret_cast<uint8_t*>(buf), kReadSize);
      if (!got.ok()) return got.error();
      if (*got == 0) return atEnd();
      ogg_sync_wrote(&sync_, static_cast<long>(*got));
    }
  }

 private:
  // The stream ended: cleanly, or inside a page; bytes left over that can't
  // be the start of a page are damage.
  Error atEnd() const {
    const unsigned char* at = sync_.data + sync_.returned;
    const long buffered = sync_.fill - sync_.returned;
    const long head = buffered < 4 ? buffered : 4;
    if (head > 0 && std::memcmp(at, "OggS", static_cast<size_t>(head)) != 0) {
      return Error("damaged Ogg stream: no page where one must begin");
    }
    return errEOF;
  }

  const ByteSource& src_;
  ogg_sync_state sync_;
};

bool startsWith(const std::vector<uint8_t>& data, const char* prefix) {
  size_t n = std::strlen(prefix);
  return data.size() >= n && std::memcmp(data.data(), prefix, n) == 0;
}

}  // namespace

Error readOpus(const ByteSource& src, const OpusCallback& cb) {
  OggPageReader reader(src);
  Result<OggPage> head = reader.next();
  if (!head.ok()) return head.error();
  if (!head->first || !startsWith(head->payload, "OpusHead")) {
    return Error("not an Ogg Opus stream: the first page is not an Opus identification header");
  }

  uint64_t previous = 0;  // granule position of the last page handed on
  for (;;) {
    Result<OggPage> page = reader.next();
    if (!page.ok()) return page.error();
    if (page->payload.empty() || startsWith(page->payload, "OpusTags")) continue;

    OpusPacket packet;
    if (previous != 0 && previous < page->granule) {
      // Granule positions count 48 kHz samples. The product wraps like a
      // signed 64-bit multiplication; the division truncates toward zero.
      uint64_t product = (page->granule - previous) * uint64_t{1000000000};
      packet.Duration = std::chrono::nanoseconds(static_cast<int64_t>(product) / 48000);
    } else {
      packet.Duration = kDefaultDuration;
    }
    previous = page->granule;
    packet.Data = std::move(page->payload);
    if (Error err = cb(std::move(packet)); !err.ok()) return err;
  }
}

}  // namespace ambrel
