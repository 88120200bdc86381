// The log file's handle on Windows: opened for appending only, shared for
// reading, writing and deleting (so that the file can be renamed while it
// is open) and not inheritable.
#include <windows.h>

#include <algorithm>

#include "platform/log_file.h"
#include "platform/os_error.h"
#include "platform/wide_win.h"

namespace ambrel {

namespace {

class WinAppendFile final : public AppendFile {
 public:
  WinAppendFile(HANDLE h, std::string path, uint64_t size)
      : h_(h), path_(std::move(path)), size_(size) {}
  ~WinAppendFile() override { CloseHandle(h_); }

  Error write(std::string_view data) override {
    while (!data.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
      DWORD n = 0;
      if (!WriteFile(h_, data.data(), chunk, &n, nullptr)) return lastOSError("write " + path_);
      data.remove_prefix(n);
      size_ += n;
    }
    return {};
  }

  uint64_t size() const override { return size_; }

 private:
  const HANDLE h_;
  const std::string path_;
  uint64_t size_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> AppendFile::OpenAppendFile(const std::string& path) {
  // Appending only; reading the attributes is what GetFileSizeEx needs.
  const DWORD access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  HANDLE h = CreateFileW(toWide(path).c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastOSError("open " + path);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    Error err = lastOSError("open " + path);
    CloseHandle(h);
    return err;
  }
  return std::unique_ptr<AppendFile>(
      new WinAppendFile(h, path, static_cast<uint64_t>(size.QuadPart)));
}

}  // namespace ambrel
