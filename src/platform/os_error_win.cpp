/*
 * Words Windows error codes with FormatMessageW, trimmed to the shared spelling.
 */
#include <windows.h>

#include "base/strings.h"
#include "platform/os_error.h"
#include "platform/wide_win.h"

namespace ambrel {

std::string osErrorText(int code) {
  wchar_t* buf = nullptr;
  // The system allocates the text and stores its address in buf, hence the cast of &buf and the
  // LocalFree below.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? fromWide(std::wstring_view(buf, n)) : "";
  if (buf) LocalFree(buf);
  // "Access is denied.\r\n" is cut to "Access is denied".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  // Printed unsigned, so -1 reads 4294967295.
  if (text.empty()) return "Windows error " + std::to_string(static_cast<unsigned long>(code));
  text[0] = lowerASCII(text[0]);
  return text;
}

Error lastOSError(std::string_view what) {
  return osError(what, static_cast<int>(GetLastError()));
}

}  // namespace ambrel
