// Small text helpers shared by every layer. Pure functions, safe from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ambrel {

// Whether a and b are equal when ASCII letters are folded to one case.
bool equalFold(std::string_view a, std::string_view b);

// c, or s, with the ASCII letters A-Z made lower case; other bytes as they are.
char lowerASCII(char c);
std::string lowerASCII(std::string_view s);

// s without ASCII white space (" \t\n\v\f\r") at either end; trimEnd
// only at its end.
std::string_view trim(std::string_view s);
std::string_view trimEnd(std::string_view s);

// name inside the folder dir: "dir/name", with no second separator when dir
// already ends with "/" or "\\", and name alone when dir is empty. As text:
// folder names are UTF-8 on every system.
std::string joinPath(std::string_view dir, std::string_view name);

// bytes in base64 with the URL-safe alphabet (RFC 4648 section 5): "-" and
// "_" in place of "+" and "/"; with "=" padding to a multiple of 4 when
// padded is set.
std::string base64URL(std::string_view bytes, bool padded);

// text kept on one line and readable, for the log: backslash escapes for
// the ASCII control characters but the tab ("\n", "\r", "\x1b"...), DEL,
// bytes that are not UTF-8 ("\xff") and code points that can't be seen or
// that end a line ("\u00a0", "\u2028"...); everything else, quotes and
// backslashes too, as it is. Takes whole characters while their escaped
// form fits in max bytes; *taken, when given, gets how many bytes of text
// that is.
std::string escapedText(std::string_view text, size_t max = SIZE_MAX, size_t* taken = nullptr);

// text as a double-quoted literal: escaped as by escapedText, and tabs,
// quotes and backslashes as well.
std::string quotedText(std::string_view text);

// text in at most max bytes: as it is when it fits and leftOut is 0;
// otherwise as much of it as fits (cut between UTF-8 characters) followed
// by " [N bytes left out]", N counting the bytes cut here and leftOut, the
// bytes the caller already dropped. A max too small for the note gives the
// note alone.
std::string shortenedText(std::string_view text, size_t max, size_t leftOut = 0);

// " [N bytes left out]", the note after a text cut short.
std::string leftOutNote(size_t n);

// A time limit as an error message words it: "300 ms", "1 second",
// "10 seconds" (whole milliseconds).
std::string describeLimit(std::chrono::steady_clock::duration limit);

// A time limit as a number of seconds, for "within N seconds": "15", "0.3".
std::string secondsText(std::chrono::steady_clock::duration limit);

}  // namespace ambrel
