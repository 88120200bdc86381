#include "capture/devices.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "base/strings.h"
#include "capture/tools.h"
#include "platform/process.h"

namespace ambrel {

const std::map<std::string, int, std::less<>> channelLayouts = {
    {"mono", 1}, {"stereo", 2}, {"2.1", 3}, {"quad", 4}, {"4.0", 4},
    {"5.0", 5},  {"5.1", 6},    {"6.1", 7}, {"7.1", 8},
};

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(10);

// A device line of ffmpeg's DirectShow listing: "NAME" (audio).
const RE2& dshowAudioLine() {
  static const RE2 re(R"re("(.+)" \(audio\))re");
  return re;
}

// The line after a device line of the listing: Alternative name "NAME".
const RE2& alternativeNameLine() {
  static const RE2 re(R"re(^Alternative name "(.+)"$)re");
  return re;
}

// ffmpeg's description of an audio stream: codec, rate and channel layout.
const RE2& audioStreamLine() {
  static const RE2 re(R"re(Audio: [^,]+, \d+ Hz, ([^,]+))re");
  return re;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A signed decimal integer with an optional leading sign; 0 when s is not one
// or does not fit.
int parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return 0;
  return static_cast<int>(value);
}

// The next code point of a UTF-8 text, or -1 for a byte that starts no
// valid sequence (then len is 1).
int32_t decodeUTF8(std::string_view s, size_t* len) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = byte(0);
  *len = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  int32_t cp;
  int32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() < n) return -1;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = n;
  return cp;
}

// Non-ASCII code points shown as escapes: controls, format characters,
// spaces other than the ASCII one, private use and non-characters.
bool printableNonASCII(int32_t cp) {
  struct Range {
    int32_t from, to;
  };
  static const Range hidden[] = {
      {0x80, 0xA0},     {0xAD, 0xAD},     {0x61C, 0x61C},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F}, {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : hidden) {
    if (cp >= r.from && cp <= r.to) return false;
  }
  return true;
}

}  // namespace

std::string quotedText(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 1;
    int32_t cp = decodeUTF8(text.substr(i), &len);
    if (cp < 0) {
      uint8_t b = static_cast<uint8_t>(text[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x80) {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 15];
      }
    } else if (printableNonASCII(cp)) {
      out.append(text.substr(i, len));
    } else {
      int digits = cp < 0x10000 ? 4 : 8;
      out += cp < 0x10000 ? "\\u" : "\\U";
      for (int d = digits - 1; d >= 0; --d) out += hex[(cp >> (4 * d)) & 15];
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

// The lines of text, each trimmed of white space (a carriage return too).
std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(trim(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// What follows ffmpeg's "[dshow @ 0x...] " prefix on a line of the listing.
std::string_view withoutLogPrefix(std::string_view line) {
  if (!line.starts_with('[')) return line;
  size_t close = line.find("] ");
  return close == std::string_view::npos ? line : trim(line.substr(close + 2));
}

}  // namespace

std::vector<std::string> parseDevices(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view line : trimmedLines(text)) {
    std::string name;
    if (RE2::PartialMatch(line, dshowAudioLine(), &name)) names.push_back(std::move(name));
  }
  return names;
}

std::string alternativeName(std::string_view listing, std::string_view name) {
  const std::vector<std::string_view> lines = trimmedLines(listing);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string listed;
    if (!RE2::PartialMatch(lines[i], dshowAudioLine(), &listed) || listed != name) continue;
    std::string alternative;
    if (RE2::PartialMatch(withoutLogPrefix(lines[i + 1]), alternativeNameLine(), &alternative)) {
      return alternative;
    }
  }
  return "";
}

int parseChannelCount(std::string_view text) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(text, audioStreamLine(), &group)) return 0;
  std::string_view layout = trim(std::string_view(group.data(), group.size()));
  if (auto it = channelLayouts.find(layout); it != channelLayouts.end()) return it->second;
  std::vector<std::string_view> words = fields(layout);
  if (words.size() == 2 && words[1] == "channels") return std::max(parseInt(words[0]), 0);
  // A layout with a variant, such as "5.1(side)", counts as its base layout.
  size_t paren = layout.find('(');
  if (paren != std::string_view::npos && paren > 0) {
    if (auto it = channelLayouts.find(layout.substr(0, paren)); it != channelLayouts.end()) {
      return it->second;
    }
  }
  return 0;
}

namespace {

// ffmpeg's device listing: its standard-error text.
std::string listingText(const ContextPtr& ctx, const std::string& ffmpeg) {
  auto [probeCtx, cancel] = Context::withTimeout(ctx, kProbeLimit);
  std::string text = runForStderr(
      probeCtx, ffmpeg, {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"});
  cancel();
  return text;
}

Result<std::vector<std::string>> listDevices(const ContextPtr& ctx) {
  std::string ffmpeg = findTool("ffmpeg");
  if (ffmpeg.empty()) return errFFmpegMissing;
  return parseDevices(listingText(ctx, ffmpeg));
}

// One listing and those who wait for its result; read and written under
// Listings::mu.
struct Listing {
  bool done = false;
  bool shared = false;  // done, and its caller was still there: the result holds for all
  Result<std::vector<std::string>> result = std::vector<std::string>{};
};

struct Listings {
  Mutex mu;
  CondVar cv;                                      // a listing ended, or a waiter's context did
  std::shared_ptr<Listing> current GUARDED_BY(mu);  // the one running, if any
};

Listings& listings() {
  static Listings l;
  return l;
}

}  // namespace

Result<std::vector<std::string>> AudioDevices(const ContextPtr& ctx) {
  Listings& l = listings();
  for (;;) {
    std::shared_ptr<Listing> listing;
    bool leading = false;
    {
      MutexLock lock(l.mu);
      if (!l.current) {
        l.current = std::make_shared<Listing>();
        leading = true;
      }
      listing = l.current;
    }
    if (leading) {
      auto result = listDevices(ctx);
      {
        MutexLock lock(l.mu);
        listing->result = result;
        listing->shared = !ctx->done();
        listing->done = true;
        l.current.reset();  // the next caller lists afresh
      }
      l.cv.notifyAll();
      return result;
    }
    {
      Context::Callback wake = ctx->onDone([&l] {
        MutexLock lock(l.mu);
        l.cv.notifyAll();
      });
      MutexLock lock(l.mu);
      while (!listing->done && !ctx->done()) l.cv.wait(lock);
      if (listing->shared) return listing->result;
      lock.unlock();
    }
    // An ended context gives nothing, as the listing itself would.
    if (ctx->done()) return std::vector<std::string>{};
    // The listing was cut short by its own caller's context: list again.
  }
}

Result<std::string> dshowAudioInput(const ContextPtr& ctx, const std::string& ffmpeg,
                                    const std::string& name) {
  if (name.find(':') == std::string::npos) return "audio=" + name;
  std::string alternative = alternativeName(listingText(ctx, ffmpeg), name);
  if (Error err = ctx->err(); !err.ok()) return err;
  if (alternative.empty()) {
    return Error("couldn't find " + quotedText(name) + " among the audio inputs");
  }
  return "audio=" + alternative;
}

Result<int> DeviceChannels(const ContextPtr& ctx, const std::string& name) {
  std::string ffmpeg = findTool("ffmpeg");
  if (ffmpeg.empty()) return errFFmpegMissing;
  const Error unreadable("couldn't read " + quotedText(name) + ": is it running?");
  Result<std::string> input = dshowAudioInput(ctx, ffmpeg, name);
  if (!input.ok()) return unreadable;
  auto [probeCtx, cancel] = Context::withTimeout(ctx, kProbeLimit);
  std::string text = runForStderr(probeCtx, ffmpeg,
                                  {"-hide_banner", "-f", "dshow", "-audio_buffer_size", "20", "-i",
                                   *input, "-t", "0.05", "-f", "null", "-"});
  cancel();
  if (int n = parseChannelCount(text); n != 0) return n;
  return unreadable;
}

}  // namespace ambrel
