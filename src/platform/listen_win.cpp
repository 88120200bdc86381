/*
 * Wraps the Winsock calls behind the portable socket functions: starts the library once per
 * process, turns WSA codes into Errors, and works on sockets passed as plain integers.
 */
#include <winsock2.h>

#include <mutex>
#include <string>

#include "platform/listen.h"
#include "platform/socket_shim.h"
#include "platform/os_error.h"

namespace ambrel {

Error startSockets() {
  static std::once_flag once;
  static int rc = 0;
  // rc is static, so a failed start is reported by each later call too, without another
  // WSAStartup.
  std::call_once(once, [] {
    WSADATA data;
    rc = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) return osError("WSAStartup", rc);
  return {};
}

Error lastSocketError(std::string_view what) {
  return osError(what, WSAGetLastError());
}

std::string resolveErrorText(int code) {
  return osErrorText(code);
}

void closeSocket(std::uintptr_t handle) {
  closesocket(static_cast<SOCKET>(handle));
}

Error holdAddressExclusively(std::uintptr_t socket) {
  BOOL yes = TRUE;
  // Winsock honours this option only when it is set before bind.
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
    return lastSocketError("setsockopt");
  }
  return {};
}

}  // namespace ambrel
