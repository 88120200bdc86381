// Facts about the computer and the files Ambrel keeps. One implementation
// per platform (system_posix.cpp, system_win.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambrel {

// ".exe" on Windows, "" elsewhere.
extern const char* const kExeSuffix;

// The user's configuration directory (Windows: roaming AppData; elsewhere
// $XDG_CONFIG_HOME or ~/.config), or an error when it can't be named.
Result<std::string> userConfigDir();
std::string tempDir();
// The computer's host name as set (on Windows the DNS host name, not the
// shortened, upper-case NetBIOS name), or "" when it can't be read.
std::string hostName();
// The program's arguments after its name, in UTF-8: on Windows read from the
// process's own command line (argc and argv are not used), elsewhere argv.
std::vector<std::string> commandLineArgs(int argc, char** argv);
// Full path of the running executable, or an error.
Result<std::string> executablePath();

// Creates dir and missing parents with mode 0700.
Error makeDirs(const std::string& dir);
// Creates or truncates path with mode 0600, writes data, and flushes it to
// the disk when sync is set.
Error writeFile(const std::string& path, std::string_view data, bool sync);
Result<std::string> readFile(const std::string& path);
// Moves from over to in one step.
Error renameReplace(const std::string& from, const std::string& to);

// Succeeds when n more file descriptors can be opened now. GLib ends the
// process when it can't get one for an event loop, so callers about to make
// one check first and fail softly instead. Windows has no such limit: there
// it always succeeds.
Error spareDescriptors(int n);

// Looks name (a file name, no folder) up on the executable search path
// (PATH) and returns its full path; "" when not found. On Windows only the
// folders that PATH names in full are searched, in their order: never the
// current folder, the program's own folder or the system folders, which
// Windows' own lookup would try first.
std::string lookPath(const std::string& name);

// The folders of package managers that the tool lookup tries after PATH,
// each ending in '/': Homebrew's, then /usr/local/bin. None on Windows, where
// such a path names a folder at the root of a drive, which any user of the
// computer may create.
std::vector<std::string> packageToolDirs();

}  // namespace ambrel
