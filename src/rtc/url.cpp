#include "rtc/url.h"

#include <fmt/format.h>

#include <cctype>

namespace ambrel::rtc {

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
    // An empty port means 80 unless a colon announced one: "host:" is malformed, while "[::1]"
    // contains colons but ends in a bracket and gets 80.
    if (hostport.find(':') != std::string_view::npos && hostport.back() == ':') return bad();
    a.port = "80";
  } else {
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return bad();
    }
    // The length is tested first, so that stoi sees at most five digits; it would throw on a
    // number too big for int.
    if (port.size() > 5 || std::stoi(std::string(port)) > 65535) return bad();
    a.port = std::string(port);
  }
  return a;
}

std::string percentEscape(std::string_view value) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values other than EOF.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace ambrel::rtc
