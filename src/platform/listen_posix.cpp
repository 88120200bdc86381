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

Error stopListening(std::uintptr_t socket) {
  int fd = static_cast<int>(socket);
  int listening = 0;
  socklen_t len = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) {
    return lastSocketError("getsockopt");
  }
  if (!listening) return {};
  // Connecting a socket to no address at all disconnects it; for one that
  // listens, that ends the listening and leaves it closed.
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  if (connect(fd, &none, sizeof none) != 0) return lastSocketError("connect");
  return {};
}

}  // namespace ambrel
