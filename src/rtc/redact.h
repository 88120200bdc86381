// Keeping access tokens out of error messages and log lines.
#pragma once

#include <string>
#include <string_view>

namespace ambrel::rtc {

// text with every occurrence of token, and anything else that looks like a
// JSON web token, replaced by "[token]", so that an access token never ends
// up in an error message or a log line.
std::string redactToken(std::string text, std::string_view token);

}  // namespace ambrel::rtc
