/*
 * Writes short streams with OggOpusWriter and reads them back with libogg, so the checks rest on
 * an independent parser instead of the writer's own idea of the format. readPages turns the bytes
 * into a list of pages with their flags, granule positions and packets, and le decodes the
 * header's integers. The first test follows a whole stream from headers to end, and the second
 * looks at serials and the stereo channel count.
 */
#include "capture/ogg_write.h"

#include <ogg/ogg.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambrel {
namespace {

using namespace std::chrono_literals;

struct Page {
  int serial;
  bool bos, eos;
  int64_t granule;
  std::vector<std::string> packets;
};

// Reads bytes back with libogg, page by page, with each page's packets.
std::vector<Page> readPages(const std::string& bytes) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buf = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), buf);
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  std::vector<Page> pages;
  // Set up only once the first page has told its serial, so streamOpen also decides whether there
  // is anything to clear.
  ogg_stream_state os;
  bool streamOpen = false;
  ogg_page page;
  // Anything but 1 means no whole page came next, so damaged or cut-off output shows up as too few
  // pages.
  while (ogg_sync_pageout(&sync, &page) == 1) {
    Page p{ogg_page_serialno(&page), ogg_page_bos(&page) != 0, ogg_page_eos(&page) != 0,
           ogg_page_granulepos(&page), {}};
    if (!streamOpen) {
      ogg_stream_init(&os, p.serial);
      streamOpen = true;
    }
    // libogg refuses a page whose serial differs from the stream's, so this also catches a serial
    // that changes midway.
    EXPECT_EQ(ogg_stream_pagein(&os, &page), 0);
    ogg_packet pkt;
    while (ogg_stream_packetout(&os, &pkt) == 1) {
      p.packets.emplace_back(reinterpret_cast<const char*>(pkt.packet),
                             static_cast<size_t>(pkt.bytes));
    }
    pages.push_back(std::move(p));
  }
  if (streamOpen) ogg_stream_clear(&os);
  ogg_sync_clear(&sync);
  return pages;
}

uint32_t le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  // Goes from the last byte down, as the lowest comes first: 00 0f gives 0x0f, then 0x0f00 = 3840.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(OggOpusWriter, HeadersThenOnePagePerPacketWithSampleGranules) {
  OggOpusWriter w(1, 0x1234abcd);
  std::string out = w.headers();
  const std::vector<std::pair<std::vector<uint8_t>, std::chrono::nanoseconds>> packets = {
      {{0xf8, 1, 2, 3}, 20ms}, {{0xf8, 4, 5}, 20ms}, {{0xf0, 6}, 10ms}, {{0xf8}, 60ms}};
  for (const auto& [data, d] : packets) out += w.packet(data, d);
  out += w.end();
  EXPECT_EQ(w.end(), "");  // only once

  auto pages = readPages(out);
  ASSERT_EQ(pages.size(), 2 + packets.size() + 1);
  for (const Page& p : pages) EXPECT_EQ(static_cast<uint32_t>(p.serial), 0x1234abcdu);

  // OpusHead alone on the first page, which begins the stream.
  ASSERT_EQ(pages[0].packets.size(), 1u);
  const std::string& head = pages[0].packets[0];
  ASSERT_EQ(head.size(), 19u);
  EXPECT_EQ(head.substr(0, 8), "OpusHead");
  EXPECT_EQ(head[8], 1);                          // version
  EXPECT_EQ(head[9], 1);                          // channels
  EXPECT_EQ(le(head, 10, 2), kOggOpusPreSkip);    // pre-skip
  EXPECT_EQ(le(head, 12, 4), 48000u);             // input rate
  EXPECT_EQ(le(head, 16, 2), 0u);                 // gain
  EXPECT_EQ(head[18], 0);                         // mapping family
  EXPECT_TRUE(pages[0].bos);
  EXPECT_EQ(pages[0].granule, 0);
  // OpusTags alone on the second.
  ASSERT_EQ(pages[1].packets.size(), 1u);
  EXPECT_EQ(pages[1].packets[0].substr(0, 8), "OpusTags");
  EXPECT_FALSE(pages[1].bos);
  EXPECT_EQ(pages[1].granule, 0);

  // Each packet whole on a page of its own; granules count 48 kHz samples
  // after the pre-skip.
  int64_t granule = kOggOpusPreSkip;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Page& p = pages[2 + i];
    // Exact for these whole milliseconds: 20 ms is 20000000 * 48 / 1000000 = 960 samples.
    granule += packets[i].second.count() * 48 / 1000000;
    ASSERT_EQ(p.packets.size(), 1u);
    EXPECT_EQ(p.packets[0],
              std::string(packets[i].first.begin(), packets[i].first.end()));
    EXPECT_EQ(p.granule, granule) << "packet " << i;
    EXPECT_FALSE(p.eos);
  }
  EXPECT_EQ(pages[2].granule, kOggOpusPreSkip + 960);
  EXPECT_TRUE(pages.back().eos);
  // The empty last packet adds no samples: 3840 + 960 + 960 + 480 + 2880 = 9120, as on the page
  // before.
  EXPECT_EQ(pages.back().granule, granule);
}

TEST(OggOpusWriter, StreamsGetTheirOwnSerials) {
  EXPECT_NE(randomOggSerial(), randomOggSerial());
  OggOpusWriter a(2, 7);
  auto pages = readPages(a.headers());
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].serial, 7);
  EXPECT_EQ(pages[0].packets[0][9], 2);  // stereo packets say so
}

}  // namespace
}  // namespace ambrel
