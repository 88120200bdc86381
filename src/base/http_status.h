// The reason phrases of HTTP status codes, for the settings server's answers
// and for the HTTP client's answers that came without one (as over HTTP/2).
// Pure functions, safe from any thread.
#pragma once

#include <string>

namespace ambrel {

// The standard reason phrase of status, such as "Not Found"; "" for a code
// that has none.
std::string reasonFor(int status);

}  // namespace ambrel
