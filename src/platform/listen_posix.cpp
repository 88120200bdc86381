#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/listen.h"

namespace ambrel {

Error holdAddressExclusively(std::uintptr_t socket) {
  int yes = 1;
  if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
    return Error(std::string("setsockopt: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace ambrel
