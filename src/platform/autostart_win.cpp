// Start at login on Windows: a value under the user's Run key.
#include <windows.h>

#include "platform/autostart.h"
#include "platform/os_error.h"
#include "platform/system.h"
#include "platform/wide_win.h"

namespace ambrel {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValue[] = L"Ambrel";

Error winError(LSTATUS code) {
  return Error(osErrorText(static_cast<int>(code)));
}

}  // namespace

bool autostartEnabled() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  // Only a string counts; the size query is enough to tell.
  DWORD type = 0, size = 0;
  LSTATUS st = RegQueryValueExW(key, kValue, nullptr, &type, nullptr, &size);
  RegCloseKey(key);
  return st == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
}

Error setAutostart(bool enable) {
  HKEY key;
  LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                               &key, nullptr);
  if (st != ERROR_SUCCESS) return winError(st);
  struct Closer {
    HKEY k;
    ~Closer() { RegCloseKey(k); }
  } closer{key};

  if (!enable) {
    st = RegDeleteValueW(key, kValue);
    if (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) return Error();
    return winError(st);
  }
  auto exe = executablePath();
  if (!exe.ok()) return exe.error();
  std::wstring data = L"\"" + toWide(*exe) + L"\"";
  st = RegSetValueExW(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) return winError(st);
  return Error();
}

}  // namespace ambrel
