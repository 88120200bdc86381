/*
 * Works on text byte by byte, with one UTF-8 decoder for the places where whole characters matter.
 * escapedText and quotedText both run through escapeInto, which decodes a character, builds its
 * printed form in a piece and appends that piece only if it fits whole. shortenedText cuts without
 * escaping and finds the character's start from the bit pattern of the bytes alone. Nothing is
 * kept between calls.
 */
#include "base/strings.h"

#include <fmt/format.h>

#include <cstdint>

namespace ambrel {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The next code point of a UTF-8 text, or -1 for a byte that starts no
// valid sequence (then len is 1).
int32_t decodeUTF8(std::string_view s, size_t* len) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // s must hold at least one byte, since this is read before any test of the size.
  uint8_t b0 = byte(0);
  *len = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  int32_t cp;
  int32_t min;
  // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only begin overlong forms, so
  // none of them is a start.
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
  // min refuses overlong forms: E0 9F BF gives 0x7FF, below the 0x800 that three bytes must reach.
  // The surrogates are no characters either. len is set to n only after this test, so a bad
  // sequence costs the caller one byte and decoding resumes at the next.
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

// Appends text to out with backslash escapes, whole characters while they
// fit in max bytes of out; returns the bytes of text taken. quoting: for a
// quoted literal, with tabs, quotes and backslashes escaped too.
size_t escapeInto(std::string& out, std::string_view text, bool quoting, size_t max) {
  static const char hex[] = "0123456789abcdef";
  size_t i = 0;
  std::string piece;
  while (i < text.size()) {
    piece.clear();
    size_t len = 1;
    int32_t cp = decodeUTF8(text.substr(i), &len);
    auto hexEscape = [&](int32_t value, char kind, int digits) {
      piece += '\\';
      piece += kind;
      for (int d = digits - 1; d >= 0; --d) piece += hex[(value >> (4 * d)) & 15];
    };
    if (cp < 0) {
      hexEscape(static_cast<uint8_t>(text[i]), 'x', 2);
    } else if (cp == '"' || cp == '\\' || cp == '\t') {
      if (quoting) piece += '\\';
      piece += cp == '\t' && quoting ? 't' : static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
      piece += static_cast<char>(cp);
    } else if (cp < 0x80) {
      // The two strings pair up by position: "\n" is at 3 in kNamed, and kLetters[3] is 'n'. The
      // tab is missing because the branch for quotes and backslashes has taken it.
      static constexpr std::string_view kNamed = "\a\b\f\n\r\v";
      static constexpr std::string_view kLetters = "abfnrv";
      if (size_t k = kNamed.find(static_cast<char>(cp)); k != std::string_view::npos) {
        piece += '\\';
        piece += kLetters[k];
      } else {
        hexEscape(cp, 'x', 2);
      }
    } else if (printableNonASCII(cp)) {
      piece.append(text.substr(i, len));
    } else if (cp < 0x10000) {
      hexEscape(cp, 'u', 4);
    } else {
      hexEscape(cp, 'U', 8);
    }
    // The inner min keeps the subtraction from wrapping when out is already longer than max.
    // Stopping here, rather than trying a shorter character further on, makes the text taken an
    // unbroken prefix, so i alone describes it.
    if (piece.size() > max - std::min(max, out.size())) break;
    out += piece;
    i += len;
  }
  return i;
}

}  // namespace

char lowerASCII(char c) {
  // Unlike std::tolower, this doesn't depend on the locale and accepts negative char values.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // name is not looked at: "/a" and "/b" give "/a//b".
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  out += name;
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return trimEnd(s);
}

// The result points into the bytes of s, so it is valid only as long as they are.
std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string base64URL(std::string_view bytes, bool padded) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    // Bits already written stay in acc and are shifted out at the top; the mask below keeps them
    // out of the next letter.
    acc = (acc << 8) | static_cast<uint8_t>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3f];
    }
  }
  // Fills the last letter with zero bits. "f" is 0x66: its top 6 bits give 'Z', and the 2 left
  // over, moved up by 4, give 32, which is 'g'.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  if (padded) {
    while (out.size() % 4 != 0) out += '=';
  }
  return out;
}

std::string escapedText(std::string_view text, size_t max, size_t* taken) {
  std::string out;
  size_t n = escapeInto(out, text, false, max);
  if (taken != nullptr) *taken = n;
  return out;
}

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  escapeInto(out, text, true, SIZE_MAX);
  out += '"';
  return out;
}

std::string leftOutNote(size_t n) { return fmt::format(" [{} byte{} left out]", n, n == 1 ? "" : "s"); }

std::string shortenedText(std::string_view text, size_t max, size_t leftOut) {
  if (text.size() <= max && leftOut == 0) return std::string(text);
  // Room for the note: it counts what is cut, so guess from the most.
  const size_t room = leftOutNote(text.size() + leftOut).size();
  // For 100 bytes and max 50 the note takes 21, so 29 are kept. A max below room gives 0 here
  // instead of wrapping, and the note stands alone.
  size_t keep = std::min(text.size(), max - std::min(max, room));
  // Not inside a character: back to the start of a UTF-8 sequence.
  for (size_t back = 0; back < 3 && keep > 0 && keep < text.size() &&
                        (static_cast<uint8_t>(text[keep]) & 0xC0) == 0x80;
       ++back) {
    // Three steps reach the start of the longest sequence, four bytes, and limit what a run of
    // stray continuation bytes can cost.
    --keep;
  }
  return std::string(text.substr(0, keep)) + leftOutNote(text.size() - keep + leftOut);
}

std::string describeLimit(std::chrono::steady_clock::duration limit) {
  // The cast drops parts of a millisecond, so 500 microseconds become "0 seconds".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 != 0) return fmt::format("{} ms", ms);
  auto s = ms / 1000;
  return fmt::format("{} second{}", s, s == 1 ? "" : "s");
}

std::string secondsText(std::chrono::steady_clock::duration limit) {
  // {:g} keeps six significant digits and no trailing zeros: 15.0 gives "15", while a million
  // seconds would give "1e+06".
  return fmt::format("{:g}", std::chrono::duration<double>(limit).count());
}

}  // namespace ambrel
