#include "base/url.h"

#include <fmt/format.h>

#include <array>

#include "base/strings.h"

namespace ambrel {

namespace {

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape "%XY" at s[i], or -1 when it is broken.
int escapeAt(std::string_view s, size_t i) {
  if (i + 2 >= s.size()) return -1;
  int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Query-component decoding: "+" is a space, %XY a byte.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      int b = escapeAt(s, i);
      if (b < 0) return std::nullopt;
      out += static_cast<char>(b);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every "%" in s starts a well-formed escape.
bool escapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (escapeAt(s, i) < 0) return false;
    i += 2;
  }
  return true;
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != ':') return false;
  for (char c : s.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  static constexpr std::string_view extra = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (!isLetter(c) && !isDigit(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// ASCII characters a host may hold as they are (besides letters and digits).
bool hostCharAllowed(char c) {
  static constexpr std::string_view extra = "-_.~!$&'()*+,;=:[]<>\"";
  return isLetter(c) || isDigit(c) || extra.find(c) != std::string_view::npos;
}

// The host of an authority, checked and with its escapes decoded. Only
// escapes of non-ASCII bytes (and "%25") may stand in a host.
std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  std::string out;
  out.reserve(host.size());
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      int b = escapeAt(host, i);
      if (b < 0 || (b < 0x80 && host.substr(i, 3) != "%25")) return std::nullopt;
      out += static_cast<char>(b);
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !hostCharAllowed(c)) return std::nullopt;
    out += c;
  }
  return out;
}

// The UTF-8 forms of the Unicode white space beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

// The length of the white space that text starts (front) or ends with, 0 if none.
size_t spaceAt(std::string_view text, bool front) {
  if (text.empty()) return 0;
  char c = front ? text.front() : text.back();
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  auto matches = [&](std::string_view sp) {
    return front ? text.substr(0, sp.size()) == sp
                 : text.size() >= sp.size() && text.substr(text.size() - sp.size()) == sp;
  };
  for (auto sp : kWideSpaces) {
    if (matches(sp)) return sp.size();
  }
  return 0;
}

// text with letters, digits and "-._~" kept and every other byte as "%XX";
// a space as "+" when spaceAsPlus is set.
std::string escapeComponent(std::string_view text, bool spaceAsPlus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    if (isLetter(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

}  // namespace

std::string formEscape(std::string_view text) {
  return escapeComponent(text, /*spaceAsPlus=*/true);
}

std::string percentEscape(std::string_view text) {
  return escapeComponent(text, /*spaceAsPlus=*/false);
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    auto name = queryUnescape(piece.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
    if (!name || !value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::optional<std::string> firstValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<URLParts> parseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts url;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!escapesValid(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }

  // A scheme is a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isLetter(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      for (char s : rest.substr(0, i)) {
        url.scheme += lowerASCII(s);
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) return url;  // opaque, as in "mailto:x"
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
    if (!escapesValid(rest)) return std::nullopt;
    return url;
  }
  bool authority = rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///");
  if (authority) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    std::string_view host = auth;
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      if (!validUserinfo(userinfo) || !escapesValid(userinfo)) return std::nullopt;
      host = auth.substr(at + 1);
    }
    auto parsed = parseHost(host);
    if (!parsed) return std::nullopt;
    url.host = std::move(*parsed);
  }
  if (!escapesValid(rest)) return std::nullopt;
  return url;
}

std::string hostWithoutPort(std::string_view host) {
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string_view headerHost(std::string_view hostText) {
  size_t colon = hostText.rfind(':');
  if (colon == std::string_view::npos) return hostText;
  std::string_view host;
  size_t from = 0;  // where stray brackets are looked for
  if (!hostText.empty() && hostText[0] == '[') {
    size_t close = hostText.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return hostText;
    host = hostText.substr(1, close - 1);
    from = close + 1;
    if (hostText.substr(1).find('[') != std::string_view::npos) return hostText;
  } else {
    host = hostText.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return hostText;
    if (hostText.find('[') != std::string_view::npos) return hostText;
  }
  if (hostText.substr(from).find(']') != std::string_view::npos) return hostText;
  return host;
}

std::string_view trimSpace(std::string_view text) {
  while (size_t n = spaceAt(text, true)) text.remove_prefix(n);
  while (size_t n = spaceAt(text, false)) text.remove_suffix(n);
  return text;
}

std::optional<std::string> parseOrbelAddress(std::string_view typed) {
  std::string_view text = trimSpace(typed);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto url = parseURL(text);
  if (!url || url->host.empty()) return std::nullopt;
  bool ok = url->scheme == "https";
  if (url->scheme == "http") {
    std::string name = hostWithoutPort(url->host);
    ok = name == "127.0.0.1" || name == "localhost";
  }
  if (!ok) return std::nullopt;
  return url->scheme + "://" + url->host;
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
      if (!isDigit(c)) return bad();
    }
    if (port.size() > 5 || std::stoi(std::string(port)) > 65535) return bad();
    a.port = std::string(port);
  }
  return a;
}

}  // namespace ambrel
