// The Ogg Opus reader: no process, no POSIX, so these run under wine too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/ogg_read.h"
#include "testing/ogg.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Serves bytes a few at a time, as a pipe would.
ByteSource bytesOf(const std::string& data, size_t chunk = 7) {
  // std::function may copy the lambda, so the position is held through a shared pointer and all
  // copies go on from the same place.
  auto pos = std::make_shared<size_t>(0);
  return [data, chunk, pos](uint8_t* buf, size_t len) -> Result<size_t> {
    // Once the data is used up this is 0, which the reader takes as the end of the stream. The
    // default chunk of 7 is shorter than an Ogg page header (27 bytes), so the reader has to
    // gather even a header over several reads.
    size_t n = std::min({len, chunk, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

struct Collected {
  std::vector<OpusPacket> packets;
  // The callback holds a pointer to this object, which must therefore outlive it and stay where it
  // is.
  OpusCallback callback() {
    return [this](OpusPacket p) {
      packets.push_back(std::move(p));
      return Error();
    };
  }
  std::vector<nanoseconds> durations() const {
    std::vector<nanoseconds> d;
    for (const OpusPacket& p : packets) d.push_back(p.Duration);
    return d;
  }
};

// The reader tells these two apart by whether the rejected bytes began with "OggS".
const char kChecksum[] = "damaged Ogg stream: page checksum mismatch";
const char kNotAPage[] = "damaged Ogg stream: no page where one must begin";
const char kNotOpus[] =
    "not an Ogg Opus stream: the first page is not an Opus identification header";

TEST(ReadOpus, Streams) {
  // Flips one bit of the last byte, which is payload. The header stays intact, so the page is
  // still recognised and fails on its checksum alone.
  std::string damaged = audio(1960);
  damaged[damaged.size() - 1] ^= 0x20;
  // Longer than a page header, so libogg can reject it as soon as enough bytes are buffered. The
  // four bytes of "junk" in a later case are too few for that, and are caught when the source
  // ends.
  std::string garbage(40, 'x');
  struct Case {
    const char* name;
    std::string stream;
    std::vector<nanoseconds> want;
    std::string err;
  };
  // A duration is the granule step at 48 kHz: from 1000 to 1480 is 480 samples, or 10 ms, and a
  // step of 1 is 20833.3 ns, cut to 20833. Had the empty page at 1240 counted, the page at 1480
  // would get 5 ms. Going from -312 to 648, the earlier position is huge as an unsigned number, so
  // the page falls back to 20 ms, which is also what its 960 samples last. The cuts at 30 and 3
  // bytes fall after and inside the page header; the leftover "Ogg" still passes as the start of a
  // page.
  const Case cases[] = {
      {"empty stream", "", {}, "EOF"},
      {"audio pages",
       headerPages() + audio(1920) + audio(2880) + audio(3840),
       {20ms, 20ms, 20ms},
       "EOF"},
      {"first page is not OpusHead", oggPage(opusTags(), 0, true) + audio(960), {}, kNotOpus},
      {"OpusHead without beginning of stream",
       oggPage(opusHead(), 0) + oggPage(opusTags(), 0) + audio(960),
       {},
       kNotOpus},
      {"OpusHead cut short", oggPage("OpusHea", 0, true), {}, kNotOpus},
      {"the first audio page gets 20 ms", headerPages() + audio(480), {20ms}, "EOF"},
      // Neither the comment page nor an empty page moves the previous position.
      {"comment and empty pages are passed over",
       headerPages() + audio(1000) + oggPage("", 1240) + oggPage(opusTags(), 1300) + audio(1480),
       {20ms, 10ms},
       "EOF"},
      {"equal granule gets 20 ms",
       headerPages() + audio(1000) + audio(1000) + audio(1480),
       {20ms, 20ms, 10ms},
       "EOF"},
      {"smaller granule gets 20 ms and still counts",
       headerPages() + audio(5000) + audio(100) + audio(580),
       {20ms, 20ms, 10ms},
       "EOF"},
      {"truncated toward zero",
       headerPages() + audio(1000) + audio(1001) + audio(1004),
       {20ms, 20833ns, 62500ns},
       "EOF"},
      {"a granule at zero keeps 20 ms", headerPages() + audio(0) + audio(960), {20ms, 20ms}, "EOF"},
      // A DirectShow capture's first pages carry negative granule positions
      // (the encoder's pre-skip before the input's first timestamp): each
      // still covers 960 samples, so the track's timestamps advance by 960.
      {"negative granules at the start",
       headerPages() + audio(-2232) + audio(-1272) + audio(-312) + audio(648) + audio(1608),
       {20ms, 20ms, 20ms, 20ms, 20ms},
       "EOF"},
      {"a page with a bad checksum ends the stream",
       headerPages() + audio(960) + damaged + audio(2880),
       {20ms},
       kChecksum},
      {"a page cut short is the end",
       headerPages() + audio(960) + audio(1920).substr(0, 30),
       {20ms},
       "EOF"},
      {"a page cut short in its header is the end",
       headerPages() + audio(960) + audio(1920).substr(0, 3),
       {20ms},
       "EOF"},
      {"garbage where a page must begin",
       headerPages() + audio(960) + garbage + audio(1920),
       {20ms},
       kNotAPage},
      {"a little garbage at the end", headerPages() + audio(960) + "junk", {20ms}, kNotAPage},
      {"garbage first", garbage + headerPages(), {}, kNotAPage},
  };
  for (const Case& c : cases) {
    Collected got;
    Error err = readOpus(bytesOf(c.stream), got.callback());
    // An error doesn't discard what came before it: packets handed on ahead of a damaged page are
    // still expected in the durations.
    EXPECT_EQ(err.message(), c.err) << c.name;
    EXPECT_EQ(got.durations(), c.want) << c.name;
  }
}

TEST(ReadOpus, EndOfStreamIsErrEOF) {
  Collected got;
  Error err = readOpus(bytesOf(headerPages() + audio(960)), got.callback());
  // Streams compares message text; this checks the identity callers test for to tell a normal end
  // from a failure.
  EXPECT_TRUE(err.is(errEOF));
}

TEST(ReadOpus, HandsOnEachPayloadInItsOwnBuffer) {
  // A lacing value covers at most 255 bytes, so 700 takes three segments: 255, 255 and 190.
  std::string big(700, 'b');  // spans several lacing segments
  std::string stream = headerPages() + oggPage("first", 960) + oggPage(big, 1920);
  Collected got;
  // With a chunk of 4096, the size the reader asks for, one read can bring in several pages.
  // Payloads have to be copied out of libogg's buffer, which later reads reuse, or the first
  // packet could change after it was handed on.
  readOpus(bytesOf(stream, 4096), got.callback());
  // Fatal on a mismatch, because the lines below index both packets.
  ASSERT_EQ(got.packets.size(), 2u);
  EXPECT_EQ(std::string(got.packets[0].Data.begin(), got.packets[0].Data.end()), "first");
  EXPECT_EQ(std::string(got.packets[1].Data.begin(), got.packets[1].Data.end()), big);
}

TEST(ReadOpus, StopsAtTheCallbacksError) {
  Error stop("stop here");
  int calls = 0;
  // The second call returns the error, so the third audio page must never reach the callback; the
  // count of 2 shows it.
  Error err = readOpus(bytesOf(headerPages() + audio(960) + audio(1920) + audio(2880)),
                       [&](OpusPacket) { return ++calls == 2 ? stop : Error(); });
  EXPECT_TRUE(err.is(stop));
  EXPECT_EQ(calls, 2);
}

TEST(ReadOpus, ReturnsTheSourcesError) {
  Error broken("read: broken");
  bool first = true;
  std::string head = headerPages();
  // The first read delivers the header pages, which hold no audio. The reader then needs more
  // bytes and gets the error, which must come back as it is and not be turned into errEOF or a
  // damage message.
  Error err = readOpus(
      [&](uint8_t* buf, size_t len) -> Result<size_t> {
        if (!first) return broken;
        first = false;
        std::memcpy(buf, head.data(), std::min(len, head.size()));
        return std::min(len, head.size());
      },
      [](OpusPacket) { return Error(); });
  EXPECT_TRUE(err.is(broken));
}

}  // namespace
}  // namespace ambrel
