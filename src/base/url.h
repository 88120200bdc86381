// URL handling: escaping a query component, reading URL-encoded forms,
// finding the host part of an address the way browsers and web servers
// agree on, trimming typed text, and the media server's ws:// address.
// All are pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ambrel {

// text as a query component in the form encoding: letters, digits and "-._~"
// stay, a space becomes "+", every other byte becomes "%" and two
// upper-case hex digits.
std::string formEscape(std::string_view text);

// text as a query-parameter value: like formEscape, but a space becomes
// "%20".
std::string percentEscape(std::string_view text);

// The name=value pairs of a query or of a URL-encoded form body, in order,
// with "+" and %XX decoded. A piece between two "&" that is empty, holds a
// ";" or has a broken escape is skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view text);

// The first value of name in pairs, or nullopt when there is none.
std::optional<std::string> firstValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name);

// An absolute URL or a reference, taken apart only as far as the server
// needs it.
struct URLParts {
  std::string scheme;  // lower case; "" when the text has none
  std::string host;    // host and, when written, ":" and port; no user name
};

// Takes text apart as a URL reference (RFC 3986): the scheme is folded to
// lower case, the host kept as written. Fails (nullopt) on control
// characters, a scheme that starts with no letter, a colon in the first
// segment of a reference without a scheme, a port that is not all digits,
// a host with characters no host may hold, or a broken %-escape.
std::optional<URLParts> parseURL(std::string_view text);

// host without its port and without the brackets of an IPv6 address:
// "[::1]:8080" gives "::1", "localhost:8080" gives "localhost".
std::string hostWithoutPort(std::string_view host);

// The host of a Host header value: the part before ":port" (brackets
// removed around an IPv6 host), or the whole text when it does not split
// into host and port.
std::string_view headerHost(std::string_view hostText);

// text without white space (ASCII and Unicode) at either end.
std::string_view trimSpace(std::string_view text);

// The Orbel address to store for what the user typed: trimmed, every "/" at
// its end removed, then "scheme://host[:port]" when the scheme is https, or
// http with the host 127.0.0.1 or localhost. nullopt when it is not such an
// address (or has no host).
std::optional<std::string> parseOrbelAddress(std::string_view typed);

// The parts of a "ws://host[:port][/path]" address. path never ends in "/".
struct ServerAddress {
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // "80" when the address names none
  std::string path;  // "" or "/prefix"
};
// Fails for other schemes (only plain ws:// is spoken) and malformed text.
Result<ServerAddress> parseServerAddress(std::string_view url);

}  // namespace ambrel
