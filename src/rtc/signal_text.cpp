#include "rtc/signal_text.h"

#include <fmt/format.h>

#include <cctype>

namespace ambrel::rtc {

std::string percentEscape(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<ServerAddress> parseServerAddress(std::string_view url) {
  auto bad = [&] { return Error(fmt::format("invalid media server address \"{}\"", url)); };
  constexpr std::string_view kScheme = "ws://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    if (url.find("://") == std::string_view::npos) return bad();
    return Error(
        fmt::format("unsupported media server address \"{}\": only ws:// is supported", url));
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?#");
  std::string_view hostport = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (path.find_first_of("?#") != std::string_view::npos) return bad();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  ServerAddress a;
  a.path = std::string(path);
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return bad();
    a.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad();
      port = after.substr(1);
    }
  } else {
    size_t colon = hostport.rfind(':');
    a.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  if (a.host.empty()) return bad();
  if (port.empty()) {
    if (hostport.find(':') != std::string_view::npos && hostport.back() == ':') return bad();
    a.port = "80";
  } else {
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return bad();
    }
    if (port.size() > 5 || std::stoi(std::string(port)) > 65535) return bad();
    a.port = std::string(port);
  }
  return a;
}

namespace {

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '=';
}

}  // namespace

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

}  // namespace ambrel::rtc

namespace ambrel::rtc {

bool validAccessToken(std::string_view token) {
  if (token.empty() || token.size() > 8192) return false;
  for (char c : token) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

int64_t pingRoundTrip(int64_t nowMillis, int64_t sentMillis) {
  if (sentMillis >= nowMillis) return 0;
  // The difference of two int64 values fits in uint64 once it is positive.
  uint64_t d = uint64_t(nowMillis) - uint64_t(sentMillis);
  return d > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(d);
}

}  // namespace ambrel::rtc
