// Comparing versions and the update site's address: no network and no
// files, so these run under wine too.
#include <gtest/gtest.h>

#include <string>

#include "desktop/update.h"

namespace ambrel {
namespace {

TEST(NewerVersionTest, ComparesNumbersPartByPart) {
  struct Case {
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.1", false},
      {"1.0.1.0", false},
      {"1.0", false},
      {"0.9.9", false},
      {"1.0.2", true},
      {"1.0.10", true},
      {"1.1", true},
      {"1.0.1.1", true},
      {"2.0.0-beta", true},
      {"v2.0.0", false},
      {" 1 . 0 . 2 ", true},
      {"+1.0.2", true},
      {"1.-1.5", false},
      {"", false},
      {"1..", false},
      {"1.0.99999999999999999999", true},  // beyond 64 bits: the largest number
      {"-99999999999999999999", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newerVersion(c.candidate, "1.0.1"), c.newer) << c.candidate;
  }
  EXPECT_FALSE(newerVersion("1.0.9223372036854775807", "1.0.99999999999999999999"));
  EXPECT_TRUE(newerVersion("1..1", "1"));
}

TEST(UpdateSiteTest, IsAnHttpsAddressEndingInASlash) {
  std::string site = kUpdateSite;
  EXPECT_EQ(site.rfind("https://", 0), 0u);
  EXPECT_EQ(site.back(), '/');
}

}  // namespace
}  // namespace ambrel
