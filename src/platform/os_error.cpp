#include "platform/os_error.h"

namespace ambrel {

Error osError(std::string_view what, int code) {
  return Error(std::string(what) + ": " + osErrorText(code));
}

}  // namespace ambrel
