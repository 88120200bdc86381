// Operating-system errors as Error values, spelled one way everywhere:
// "<what>: <the system's words>", the words with a lower-case first letter
// and no closing full stop ("open /x/comms.json: no such file or directory").
// One implementation per platform (os_error_posix.cpp, os_error_win.cpp).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace ambrel {

// The system's words for code, an errno value or, on Windows, a system
// error code (GetLastError, WSAGetLastError, a registry call's result).
std::string osErrorText(int code);
// "<what>: " followed by osErrorText(code).
Error osError(std::string_view what, int code);
// The words for an error code from a library (Asio, std::filesystem): the
// system's own errors as osErrorText(int) spells them, the library's others
// in its words, with the same lower-case first letter.
std::string osErrorText(const std::error_code& ec);
// osError for the code the last failed call left (errno; GetLastError on
// Windows). Call it before anything else can change that code.
Error lastOSError(std::string_view what);

}  // namespace ambrel
