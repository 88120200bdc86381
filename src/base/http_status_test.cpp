/*
 * Checks reasonFor against a table: known codes give their phrase, while unassigned, zero,
 * negative and too large numbers give an empty string instead of an error.
 */
#include "base/http_status.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace ambrel {
namespace {

TEST(HttpStatus, StandardReasonPhrases) {
  const std::pair<int, std::string> cases[] = {
      {200, "OK"},
      {201, "Created"},
      {404, "Not Found"},
      {413, "Payload Too Large"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {299, ""},
      {0, ""},
      {-1, ""},
      {1000, ""},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(reasonFor(status), want) << status;
}

}  // namespace
}  // namespace ambrel
