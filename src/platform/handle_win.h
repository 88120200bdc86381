// Windows' kernel objects (files, pipes, processes, threads) held like the
// C libraries' objects (base/handle.h): closed with CloseHandle when their
// holder goes.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include "base/handle.h"

namespace ambrel {

inline void closeWinHandle(HANDLE h) { CloseHandle(h); }

// Null holds nothing. INVALID_HANDLE_VALUE, which some calls return for a
// failure, must be checked for before a handle is put in one.
using WinHandle = Handle<void, closeWinHandle>;

}  // namespace ambrel

#endif  // _WIN32
