// ffmpeg's device listing and stream description as any text. Device names
// are checked against a reading without regular expressions: on each line,
// the text from the first double quote to the last "\" (audio)" after it.
#include "base/strings.h"
#include "capture/devices.h"
#include "fuzz.h"

using namespace ambrel;

namespace {

std::vector<std::string> plainReading(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    size_t open = line.find('"');
    size_t close = line.rfind("\" (audio)");
    if (open != std::string_view::npos && close != std::string_view::npos && close >= open + 2) {
      names.emplace_back(line.substr(open + 1, close - open - 1));
    }
    start = end + 1;
  }
  return names;
}

// Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char b = s[i + k];
      if ((b >> 6) != 2) return false;
      cp = cp << 6 | (b & 0x3f);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto names = parseDevices(text);
  // The pattern matches characters; bytes that are not UTF-8 are read by
  // the regular expression library its own way, so compare valid text only.
  if (validUtf8(text)) fuzz::check(names == plainReading(text), "device names");
  int n = parseChannelCount(text);
  fuzz::check(n >= 0, "a channel count is never negative");
  (void)quotedText(text);
  return 0;
}
