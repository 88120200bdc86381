#include "records/orbel_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace ambrel {
namespace {

TEST(ValidToken, PrintableAsciiWithoutSpacesUpToTheLimit) {
  EXPECT_TRUE(validToken(""));  // none given
  EXPECT_TRUE(validToken("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl"));
  EXPECT_TRUE(validToken("!~"));
  EXPECT_TRUE(validToken(std::string(kMaxTokenSize, 'x')));
  EXPECT_FALSE(validToken(std::string(kMaxTokenSize + 1, 'x')));
  EXPECT_FALSE(validToken("two words"));
  EXPECT_FALSE(validToken("t\r\nX-Injected: 1"));
  EXPECT_FALSE(validToken("tab\there"));
  EXPECT_FALSE(validToken(std::string("nul\0", 4)));
  EXPECT_FALSE(validToken("del\x7f"));
  EXPECT_FALSE(validToken("tok\xc3\xa9"));
}

}  // namespace
}  // namespace ambrel
