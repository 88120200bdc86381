/*
 * Drives a DatagramBio through plain BIO calls, with no SSL on top. One object goes through
 * writes, an empty read and a fed datagram in turn, so each step starts from the state the last
 * one left.
 */
#include "rtc/datagram_bio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambrel::rtc {
namespace {

TEST(DatagramBio, KeepsDatagramBoundaries) {
  DatagramBio dgram;
  BioHandle bio = dgram.NewBio();
  ASSERT_TRUE(bio);
  EXPECT_EQ(BIO_ctrl(bio.get(), BIO_CTRL_DGRAM_QUERY_MTU, 0, nullptr), DatagramBio::kMtu);

  // Each write is one datagram.
  EXPECT_EQ(BIO_write(bio.get(), "hello", 5), 5);
  EXPECT_EQ(BIO_write(bio.get(), "world!", 6), 6);
  EXPECT_EQ(dgram.takeOutput(), (std::vector<std::string>{"hello", "world!"}));
  // The first call moved the queue out, so nothing is handed over twice.
  EXPECT_TRUE(dgram.takeOutput().empty());

  // Nothing to read: retry later.
  char buf[8];
  EXPECT_EQ(BIO_read(bio.get(), buf, sizeof buf), -1);
  EXPECT_TRUE(BIO_should_retry(bio.get()));
  EXPECT_EQ(BIO_ctrl_pending(bio.get()), 0u);

  // One datagram is read once, cut to the buffer.
  const uint8_t datagram[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  dgram.feed(datagram, sizeof datagram);
  EXPECT_EQ(BIO_ctrl_pending(bio.get()), sizeof datagram);
  ASSERT_EQ(BIO_read(bio.get(), buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf, 8), std::string("\1\2\3\4\5\6\7\10"));
  // The 4 bytes that didn't fit in buf are gone, not kept for this read.
  EXPECT_EQ(BIO_read(bio.get(), buf, sizeof buf), -1);
  EXPECT_TRUE(BIO_should_retry(bio.get()));
  dgram.clearInput();
}

}  // namespace
}  // namespace ambrel::rtc
