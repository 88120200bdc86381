// The log file's handle on POSIX systems: a descriptor opened with O_APPEND
// and close-on-exec.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log_file.h"
#include "platform/os_error.h"

namespace ambrel {

namespace {

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(int fd, std::string path, uint64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  ~PosixAppendFile() override { ::close(fd_); }

  Error write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return lastOSError("write " + path_);
      }
      data.remove_prefix(static_cast<size_t>(n));
      size_ += static_cast<uint64_t>(n);
    }
    return {};
  }

  uint64_t size() const override { return size_; }

 private:
  const int fd_;
  const std::string path_;
  uint64_t size_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> AppendFile::OpenAppendFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return lastOSError("open " + path);
  struct stat st {};
  // A file that already existed keeps no wider mode than a new one.
  if (::fchmod(fd, 0600) != 0 || ::fstat(fd, &st) != 0) {
    Error err = lastOSError("open " + path);
    ::close(fd);
    return err;
  }
  return std::unique_ptr<AppendFile>(
      new PosixAppendFile(fd, path, static_cast<uint64_t>(st.st_size)));
}

}  // namespace ambrel
