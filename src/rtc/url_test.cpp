/*
 * Runs tables of inputs through the base64url encoder, the query escaper and the address parser,
 * comparing each result with the text or parts expected.
 */
#include "rtc/url.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"

namespace ambrel::rtc {
namespace {

TEST(SignalText, Base64UrlIsPadded) {
  // The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, which are the two characters
  // where base64url differs from plain base64. The last input needs an explicit length because it
  // starts with a zero byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"\xfb\xff\xbf", "-_-_"},
      {std::string("\x00\xfe", 2), "AP4="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64URL(c.in, /*padded=*/true), c.want) << c.in;
  }
  EXPECT_EQ(percentEscape("Zm8="), "Zm8%3D");
  EXPECT_EQ(percentEscape("a-_b~.c"), "a-_b~.c");
}

TEST(SignalText, ServerAddresses) {
  struct Case {
    std::string url, host, port, path;
    bool ok;
  } cases[] = {
      {"ws://127.0.0.1:7880", "127.0.0.1", "7880", "", true},
      {"ws://127.0.0.1:7880/", "127.0.0.1", "7880", "", true},
      {"ws://media.local", "media.local", "80", "", true},
      {"ws://[::1]:7880/lk/", "::1", "7880", "/lk", true},
      {"wss://example.org", "", "", "", false},
      {"http://127.0.0.1:7880", "", "", "", false},
      {"127.0.0.1:7880", "", "", "", false},
      {"ws://:7880", "", "", "", false},
      {"ws://host:port", "", "", "", false},
      {"ws://host:99999", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto a = parseServerAddress(c.url);
    // Stops the test on a mismatch, before the lines below read an error or a value that isn't
    // there.
    ASSERT_EQ(a.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_NE(a.error().message().find(c.url), std::string::npos);
      continue;
    }
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->path, c.path) << c.url;
  }
}

}  // namespace
}  // namespace ambrel::rtc
