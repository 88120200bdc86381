/*
 * Puts the caller's words before the system's, and spells library errors, passing system codes on
 * to the platform's osErrorText(int).
 */
#include "base/strings.h"
#include "platform/os_error.h"

namespace ambrel {

std::string osErrorText(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return osErrorText(ec.value());
  std::string text = ec.message();
  if (!text.empty()) text[0] = lowerASCII(text[0]);
  return text;
}

Error osError(std::string_view what, int code) {
  return Error(std::string(what) + ": " + osErrorText(code));
}

}  // namespace ambrel
