#include <winsock2.h>

#include "platform/listen.h"
#include "platform/wide_win.h"

namespace ambrel {

Error holdAddressExclusively(std::uintptr_t socket) {
  BOOL yes = TRUE;
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
    return Error("setsockopt: " + winErrorText(static_cast<DWORD>(WSAGetLastError())));
  }
  return {};
}

}  // namespace ambrel
