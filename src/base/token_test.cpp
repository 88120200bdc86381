#include "base/token.h"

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

TEST(SignalText, TokensAreRedacted) {
  std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";
  EXPECT_EQ(redactToken("invalid token: " + jwt + ", error: expired", jwt),
            "invalid token: [token], error: expired");
  // A token other than ours is masked as well.
  EXPECT_EQ(redactToken("x " + jwt + " y", "other"), "x [token] y");
  // Our token is masked even when it does not look like a JWT.
  EXPECT_EQ(redactToken("a secret-ish b secret-ish", "secret-ish"), "a [token] b [token]");
  EXPECT_EQ(redactToken("eyJ not a token", "zzz"), "eyJ not a token");
  // A mask beside the text around it can't spell the token again.
  EXPECT_EQ(redactToken("a]]xyzwvut]xyzwvut", "]xyzwvut"), "a][token][token]");
  EXPECT_EQ(redactToken("[token]]abcdefgh", "]abcdefgh").find("]abcdefgh"), std::string::npos);
}

}  // namespace
}  // namespace ambrel
