// Listening sockets that no other program can share.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace ambrel {

// Sets, on a TCP socket that is open but not yet bound, the options that make
// its address its own once bound: on Windows SO_EXCLUSIVEADDRUSE (no other
// socket may bind the port, not even with SO_REUSEADDR); elsewhere
// SO_REUSEADDR, which lets a restarted program take the port back from
// connections still closing while a second listener is still refused.
// socket is the native handle (a SOCKET on Windows, a descriptor elsewhere).
Error holdAddressExclusively(std::uintptr_t socket);

}  // namespace ambrel
