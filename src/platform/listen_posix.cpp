/*
 * Supplies the POSIX versions of the socket helpers that listenTCP calls; there is nothing to
 * start up, so startSockets just reports success.
 */
#include <sys/socket.h>

#include <string>

#include "platform/listen.h"
#include "platform/os_error.h"
#include "platform/socket_shim.h"

namespace ambrel {

Error startSockets() {
  return {};
}

Error lastSocketError(std::string_view what) {
  return lastOSError(what);
}

// getaddrinfo has error codes of its own, which gai_strerror puts into words.
std::string resolveErrorText(int code) {
  return gai_strerror(code);
}

void closeSocket(std::uintptr_t handle) {
  ::close(static_cast<int>(handle));
}

Error holdAddressExclusively(std::uintptr_t socket) {
  int yes = 1;
  if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
    return lastSocketError("setsockopt");
  }
  return {};
}

}  // namespace ambrel
