// Start at login on Linux desktops: an XDG autostart entry.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdlib>
#include <fstream>

#include "platform/autostart.h"
#include "platform/os_error.h"
#include "platform/system.h"

namespace ambrel {

namespace {

Result<std::string> entryPath() {
  auto config = userConfigDir();
  if (!config.ok()) return config.error();
  return *config + "/autostart/Ambrel.desktop";
}

// The executable as one quoted argument of an Exec key: inside the quotes
// '"', '`', '$' and '\' are escaped with a backslash, then the key's own
// escapes apply ('\' doubled, '%' doubled).
std::string execArg(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

}  // namespace

bool autostartEnabled() {
  auto path = entryPath();
  if (!path.ok()) return false;
  std::ifstream in(*path);
  return in.good();
}

Error setAutostart(bool enable) {
  auto path = entryPath();
  if (!path.ok()) return path.error();
  if (!enable) {
    if (::remove(path->c_str()) != 0 && errno != ENOENT) return lastOSError("remove " + *path);
    return Error();
  }
  auto exe = executablePath();
  if (!exe.ok()) return exe.error();
  if (exe->find_first_of("\n\r") != std::string::npos)
    return Error("the path of Ambrel holds a line break: " + *exe);
  std::string dir = path->substr(0, path->rfind('/'));
  if (Error err = makeDirs(dir); !err.ok()) return err;
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Ambrel\n"
      "Exec=" +
      execArg(*exe) +
      "\n"
      "X-GNOME-Autostart-enabled=true\n";
  return writeFile(*path, entry, false);
}

}  // namespace ambrel
