// The media server's address and the query of the join request.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel::rtc {

// The parts of a "ws://host[:port][/path]" address. path never ends in "/".
struct ServerAddress {
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // "80" when the address names none
  std::string path;  // "" or "/prefix"
};
// Fails for other schemes (only plain ws:// is spoken) and malformed text.
Result<ServerAddress> parseServerAddress(std::string_view url);

// Escapes a query-parameter value: everything outside A-Z a-z 0-9 "-_.~" is
// written as %XX.
std::string percentEscape(std::string_view value);

}  // namespace ambrel::rtc
