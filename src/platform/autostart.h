// Start at login for the current user.
//
// Windows: the value "Ambrel" under the user's Run key (HKEY_CURRENT_USER,
// Software\Microsoft\Windows\CurrentVersion\Run), holding the executable's
// quoted path. Linux: the XDG autostart entry Ambrel.desktop in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart),
// whose Exec runs the quoted path. Any thread; short calls.
#pragma once

#include "base/error.h"

namespace ambrel {

// True when the entry exists and can be read, whatever program it names.
bool autostartEnabled();
// Writes the entry for the running executable (enable) or removes it.
// Removing an entry that isn't there succeeds. The error carries the
// system's message.
Error setAutostart(bool enable);

}  // namespace ambrel
