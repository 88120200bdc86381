#include "web/qr.h"

#include <qrencode.h>

#include <memory>

#include <fmt/format.h>

namespace ambrel {

namespace {

// The light modules around the code that readers need to find it.
constexpr int kQuietZone = 4;

struct QRcodeFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

std::string qrSvg(std::string_view text, int sizePx) {
  const std::string input(text);  // the encoder wants a terminated string
  std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code || code->width <= 0) return "";
  const int width = code->width;
  const int side = width + 2 * kQuietZone;
  // One path: each row's runs of dark modules as rectangles one module high.
  std::string path;
  for (int y = 0; y < width; ++y) {
    const unsigned char* row = code->data + static_cast<size_t>(y) * width;
    for (int x = 0; x < width;) {
      if ((row[x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < width && (row[x + run] & 1) != 0) ++run;
      path += fmt::format("M{} {}h{}v1h-{}z", x + kQuietZone, y + kQuietZone, run, run);
      x += run;
    }
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"qr\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {1} {1}\" shape-rendering=\"crispEdges\" aria-hidden=\"true\">"
      "<rect width=\"{1}\" height=\"{1}\" fill=\"#fff\"/><path fill=\"#000\" d=\"{2}\"/></svg>",
      sizePx, side, path);
}

}  // namespace ambrel
