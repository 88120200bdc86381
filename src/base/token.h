// Access tokens as text: which may be sent in a header, and keeping them out
// of error messages and log lines. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ambrel {

// The longest token (bearer or room token) that is taken from Orbel.
inline constexpr size_t kMaxTokenSize = 8 * 1024;

// Whether a token (from Orbel, or for a room) can stand in an Authorization
// header: printable ASCII without spaces (no control characters, so it can
// never add lines to a request) and at most kMaxTokenSize bytes. The empty
// token (none given) passes; callers that need one check for it.
bool validToken(std::string_view token);

// text with every occurrence of token, and anything else that looks like a
// JSON web token, replaced by "[token]", so that an access token never ends
// up in an error message or a log line.
std::string redactToken(std::string text, std::string_view token);

}  // namespace ambrel
