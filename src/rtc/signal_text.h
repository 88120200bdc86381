// Small text helpers of the signalling connection, kept apart so that they
// can be tested on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel::rtc {

// Escapes a query-parameter value: everything outside A-Z a-z 0-9 "-_.~" is
// written as %XX.
std::string percentEscape(std::string_view value);

// The parts of a "ws://host[:port][/path]" address. path never ends in "/".
struct ServerAddress {
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // "80" when the address names none
  std::string path;  // "" or "/prefix"
};
// Fails for other schemes (only plain ws:// is spoken) and malformed text.
Result<ServerAddress> parseServerAddress(std::string_view url);

// text with every occurrence of token, and anything else that looks like a
// JSON web token, replaced by "[token]", so that an access token never ends
// up in an error message or a log line.
std::string redactToken(std::string text, std::string_view token);

// The round trip of a ping answered at nowMillis whose answer says it was
// sent at sentMillis (milliseconds since the Unix epoch, as the server echoes
// them back): 0 when that is not before now, and at most INT64_MAX, whatever
// the server sends.
int64_t pingRoundTrip(int64_t nowMillis, int64_t sentMillis);

}  // namespace ambrel::rtc

namespace ambrel::rtc {

// Whether token can stand in an Authorization header: 1 to 8,192 characters
// of printable ASCII without spaces.
bool validAccessToken(std::string_view token);

}  // namespace ambrel::rtc
