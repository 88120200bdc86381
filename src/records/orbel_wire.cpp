#include "records/orbel_wire.h"

namespace ambrel {

bool validToken(std::string_view token) {
  if (token.size() > kMaxTokenSize) return false;
  for (char c : token) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace ambrel
