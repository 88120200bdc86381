// The socket headers and the few socket calls whose spelling differs between
// Windows and elsewhere, for the platform layer's own files (listen*.cpp).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <string_view>

#include "base/error.h"

namespace ambrel {

#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket kNoSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Makes the socket calls usable: WSAStartup, once, on Windows.
Error startSockets();
// The last socket call's failure as "<what>: " and the system's words.
Error lastSocketError(std::string_view what);
// The words for a getaddrinfo result code.
std::string resolveErrorText(int code);

}  // namespace ambrel
