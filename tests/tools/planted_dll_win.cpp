// planted.dll: a DLL that only counts how often it is loaded, in the
// environment variable AMBREL_PLANTED_LOADS of the process that loads it.
// Tests put it where nothing may load a DLL from and check that the count
// stays unset.
#include <windows.h>

#include <cstdlib>
#include <cwchar>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t loads[16] = {};
    GetEnvironmentVariableW(L"AMBREL_PLANTED_LOADS", loads, 16);
    _snwprintf(loads, 15, L"%d", _wtoi(loads) + 1);
    SetEnvironmentVariableW(L"AMBREL_PLANTED_LOADS", loads);
  }
  return TRUE;
}
