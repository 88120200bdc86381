/*
 * Checks qrSvg against libqrencode itself: modulesOf encodes the same text, and the rectangles
 * read back from the SVG's path must cover the same dark modules. One pattern matches the whole
 * element, so nothing else can get into the markup. A text too long to encode must give an empty
 * string.
 */
#include "web/qr.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <utility>

#include <qrencode.h>

namespace ambrel {
namespace {

// The dark modules that the encoder gives for text, as (x, y).
std::set<std::pair<int, int>> modulesOf(const std::string& text, int& width) {
  // The arguments must stay those of qrSvg; others could give a different pattern for the same
  // text.
  QRcode* q = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  std::set<std::pair<int, int>> dark;
  // Leaves width as it was, so the caller starts it at 0.
  if (!q) return dark;
  width = q->width;
  // The lowest bit of a module's byte says dark.
  for (int y = 0; y < q->width; ++y)
    for (int x = 0; x < q->width; ++x)
      if (q->data[y * q->width + x] & 1) dark.insert({x, y});
  QRcode_free(q);
  return dark;
}

TEST(QrSvg, IsOneWellFormedElementThatDrawsTheEncodersModules) {
  for (const std::string text : {"http://192.168.1.20:7880/", "http://10.0.0.5:7880/"}) {
    SCOPED_TRACE(text);
    const std::string svg = qrSvg(text, 164);
    int width = 0;
    const auto want = modulesOf(text, width);
    ASSERT_GT(width, 0);
    // Four light modules on each side: 25 wide gives 33.
    const std::string side = std::to_string(width + 8);
    const std::regex whole(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"qr\" width=\"164\" height=\"164\" "
        "viewBox=\"0 0 " + side + " " + side + "\" shape-rendering=\"crispEdges\" "
        "aria-hidden=\"true\"><rect width=\"" + side + "\" height=\"" + side +
        "\" fill=\"#fff\"/><path fill=\"#000\" d=\"((M\\d+ \\d+h\\d+v1h-\\d+z)+)\"/></svg>");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(svg, m, whole)) << svg;

    // Each rectangle is a run of dark modules in one row, inside the quiet zone.
    std::set<std::pair<int, int>> drawn;
    const std::regex run("M(\\d+) (\\d+)h(\\d+)v1h-(\\d+)z");
    const std::string d = m[1];
    for (auto it = std::sregex_iterator(d.begin(), d.end(), run); it != std::sregex_iterator(); ++it) {
      // Takes the quiet zone off again: M4 4h7 is modules 0 to 6 of row 0.
      int x = std::stoi((*it)[1]) - 4, y = std::stoi((*it)[2]) - 4, n = std::stoi((*it)[3]);
      EXPECT_EQ(n, std::stoi((*it)[4]));
      for (int i = 0; i < n; ++i) drawn.insert({x + i, y});
    }
    EXPECT_EQ(drawn, want);
  }
}

// Level M holds at most 2331 bytes in 8-bit mode.
TEST(QrSvg, TextTooLongForAnyCodeGivesNothing) {
  EXPECT_EQ(qrSvg(std::string(8000, 'a'), 164), "");
}

}  // namespace
}  // namespace ambrel
