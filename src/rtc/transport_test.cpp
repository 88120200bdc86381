#include "rtc/transport.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ambrel::rtc {
namespace {

TEST(MediaTransport, WritesBeforeTheConnectionKeepABoundedBacklogAndFailOnceClosed) {
  auto made = MediaTransport::create({});
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto& t = **made;
  EXPECT_FALSE(t.offer().iceUfrag.empty());
  EXPECT_EQ(t.offer().fingerprint.size(), 32u * 3 - 1);
  uint8_t pkt[160] = {0xfc};
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(t.writeOpus(pkt, sizeof pkt, 960).ok());
  uint8_t huge[4000] = {};
  EXPECT_FALSE(t.writeOpus(huge, sizeof huge, 960).ok());
  t.close();
  Error err = t.writeOpus(pkt, sizeof pkt, 960);
  EXPECT_EQ(err.message(), "the media connection is closed");
  t.close();
}

}  // namespace
}  // namespace ambrel::rtc
