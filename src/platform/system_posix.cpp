// POSIX facts about the computer and files.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/os_error.h"
#include "base/strings.h"
#include "platform/system.h"

namespace ambrel {

const char* const kExeSuffix = "";

namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return osError(op + " " + path, err);
}

}  // namespace

Result<std::string> userConfigDir() {
  // A relative $XDG_CONFIG_HOME is ignored and $HOME decides: with "conf" and HOME=/home/u the
  // result is /home/u/.config.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::string(x);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string hostName() {
  // The array is zero-filled and gethostname is told one byte less than its size, so a name that
  // fills it still ends in a NUL.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return args;
}

Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("can't find the running program: " + osErrorText(ec));
  return p.string();
}

// Calls mkdir on each prefix of dir in turn: "/a/b" gives "" (skipped), "/a", then "/a/b". EEXIST
// counts as success, so folders already there keep the mode they have.
Error makeDirs(const std::string& dir) {
  if (dir.empty()) return osError("mkdir ", ENOENT);
  std::string path;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t next = dir.find('/', i);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    i = next + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", path, errno);
  }
  // mkdir also answers EEXIST when the name belongs to a plain file, so only this last look proves
  // that dir is a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return sysError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return osError("mkdir " + dir, ENOTDIR);
  return {};
}

Error writeFile(const std::string& path, std::string_view data, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  // A file that already existed keeps no wider mode than a new one.
  if (::fchmod(fd, 0600) != 0) {
    // close may overwrite errno, so the failure's code is kept before the descriptor is released.
    int e = errno;
    ::close(fd);
    return sysError("chmod", path, e);
  }
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked: after 4096 of 10000, the next round starts at offset
    // 4096. An interrupted call is repeated and done stays as it was.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return sysError("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return sysError("sync", path, e);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return sysError("close", path, errno);
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return sysError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error renameReplace(const std::string& from, const std::string& to) {
  // rename swaps the name atomically, so a reader of to finds either the old file or the new one.
  // It fails across file systems.
  if (::rename(from.c_str(), to.c_str()) != 0) return lastOSError("rename " + from + " " + to);
  // Make the rename itself survive a power cut.
  std::string dir = std::filesystem::path(to).parent_path().string();
  // A bare name such as "f" has an empty parent, which means the current folder. Failures from
  // here on are ignored, because the rename has already taken place.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Opens n descriptors and holds them all together, since opening and closing one at a time would
// only prove that one is free. The answer is a snapshot: another thread may use them up
// afterwards.
Error spareDescriptors(int n) {
  std::vector<int> held;
  Error err;
  for (int i = 0; i < n && err.ok(); ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = lastOSError("open a descriptor");
    } else {
      held.push_back(fd);
    }
  }
  for (int fd : held) ::close(fd);
  return err;
}

std::string lookPath(const std::string& name) {
  // A name with a slash bypasses PATH and comes back as given, not made absolute.
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? name : "";
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t i = 0;
  while (i <= path.size()) {
    size_t next = path.find(':', i);
    if (next == std::string::npos) next = path.size();
    std::string dir = path.substr(i, next - i);
    i = next + 1;
    // An empty entry stands for the current folder, so "/bin::/usr/bin" is searched as "/bin",
    // ".", "/usr/bin".
    if (dir.empty()) dir = ".";
    std::string candidate = joinPath(dir, name);
    struct stat st {};
    // The regular-file test is needed because X_OK also succeeds on a folder that may be entered.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      // A hit through a relative entry is made absolute, so it stays valid if the working folder
      // changes later.
      if (candidate[0] != '/') {
        std::error_code ec;
        candidate = std::filesystem::absolute(candidate, ec).string();
      }
      return candidate;
    }
  }
  return "";
}

std::vector<std::string> packageToolDirs() {
  return {"/opt/homebrew/bin/", "/usr/local/bin/"};
}

}  // namespace ambrel
