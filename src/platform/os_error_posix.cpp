#include <cerrno>
#include <system_error>

#include "platform/os_error.h"

namespace ambrel {

std::string osErrorText(int code) {
  std::string text = std::generic_category().message(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error lastOSError(std::string_view what) {
  return osError(what, errno);
}

}  // namespace ambrel
