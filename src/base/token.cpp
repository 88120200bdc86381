#include "base/token.h"

#include <cctype>

namespace ambrel {

namespace {

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '=';
}

}  // namespace

bool validToken(std::string_view token) {
  if (token.size() > kMaxTokenSize) return false;
  for (char c : token) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string redactToken(std::string text, std::string_view token) {
  constexpr std::string_view kMask = "[token]";
  // A mask next to the text around it can spell the token again (a token
  // ending in "]" after a mask); passes go on while any is left. Each pass
  // shortens the text when the token is longer than the mask.
  auto maskToken = [&] {
    if (token.empty()) return;
    do {
      for (size_t at = text.find(token); at != std::string::npos;
           at = text.find(token, at + kMask.size())) {
        text.replace(at, token.size(), kMask);
      }
    } while (token.size() > kMask.size() && text.find(token) != std::string::npos);
  };
  maskToken();
  // Any other JSON web token: a run of base64url text with two dots that
  // starts like an encoded JSON object ("eyJ").
  for (size_t at = text.find("eyJ"); at != std::string::npos; at = text.find("eyJ", at + 1)) {
    if (at > 0 && isTokenChar(text[at - 1])) continue;
    size_t end = at;
    int dots = 0;
    while (end < text.size() && isTokenChar(text[end])) {
      if (text[end] == '.') ++dots;
      ++end;
    }
    if (dots >= 2) {
      text.replace(at, end - at, kMask);
    }
  }
  maskToken();
  return text;
}

}  // namespace ambrel
