/*
 * Takes the words for errno values from the standard library's generic category.
 */
#include <cerrno>
#include <system_error>

#include "base/strings.h"
#include "platform/os_error.h"

namespace ambrel {

std::string osErrorText(int code) {
  std::string text = std::generic_category().message(code);
  if (!text.empty()) text[0] = lowerASCII(text[0]);
  return text;
}

Error lastOSError(std::string_view what) {
  // errno is read before osError builds any strings.
  return osError(what, errno);
}

}  // namespace ambrel
