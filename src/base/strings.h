// Small text helpers shared by every layer. Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace ambrel {

// Whether a and b are equal when ASCII letters are folded to one case.
bool equalFold(std::string_view a, std::string_view b);

// c, or s, with the ASCII letters A-Z made lower case; other bytes as they are.
char lowerASCII(char c);
std::string lowerASCII(std::string_view s);

// s without ASCII white space (" \t\n\v\f\r") at either end.
std::string_view trim(std::string_view s);

// name inside the folder dir: "dir/name", with no second separator when dir
// already ends with "/" or "\\", and name alone when dir is empty. As text:
// folder names are UTF-8 on every system.
std::string joinPath(std::string_view dir, std::string_view name);

// bytes in base64 with the URL-safe alphabet (RFC 4648 section 5): "-" and
// "_" in place of "+" and "/"; with "=" padding to a multiple of 4 when
// padded is set.
std::string base64URL(std::string_view bytes, bool padded);

}  // namespace ambrel
