// A netsh.exe for the installer's test (tests/e2e/test_windows.py): it
// changes nothing, but appends the arguments it was given, as the C runtime
// splits them, to the file named by NETSH_RECORD (a Windows path): one line
// per call, UTF-8, the arguments separated by tabs. Exits 0.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/wide_win.h"

int wmain(int argc, wchar_t** argv) {
  const wchar_t* path = _wgetenv(L"NETSH_RECORD");
  if (path == nullptr || *path == L'\0') return 0;
  std::string line;
  for (int i = 1; i < argc; i++) {
    if (i > 1) line.push_back('\t');
    line += ambrel::fromWide(argv[i]);
  }
  line.push_back('\n');
  FILE* f = _wfopen(path, L"ab");
  if (f == nullptr) return 0;
  fwrite(line.data(), 1, line.size(), f);
  fclose(f);
  return 0;
}
