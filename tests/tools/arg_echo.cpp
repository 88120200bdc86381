// A child for the Windows process tests. It writes to standard output how it
// was started (show-window flags), then each argument it received as UTF-8,
// every record ending in a NUL byte. With the single argument "wait" it
// sleeps for a minute instead.
#include <windows.h>

#include <cstdio>
#include <string>

static std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// The arguments as the C runtime splits them, the rules the quoting follows.
int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring(argv[1]) == L"wait") {
    Sleep(60000);
    return 0;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  std::string out =
      "flags=" + std::to_string(si.dwFlags) + " show=" + std::to_string(si.wShowWindow);
  out.push_back('\0');
  for (int i = 1; i < argc; i++) {
    out += utf8(argv[i]);
    out.push_back('\0');
  }
  fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
