// Windows facts about the computer and files.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>

#include <filesystem>

#include "platform/handle_win.h"
#include "platform/os_error.h"
#include "platform/system.h"
#include "platform/wide_win.h"

namespace ambrel {

const char* const kExeSuffix = ".exe";

namespace {

Error lastError(const std::string& op, const std::string& path) {
  return lastOSError(op + " " + path);
}

}  // namespace

std::vector<std::string> commandLineArgs(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  if (LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 1; i < n; i++) args.push_back(fromWide(wargv[i]));
    LocalFree(wargv);
  }
  return args;
}

Result<std::string> userConfigDir() {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  if (FAILED(hr) || !path) {
    if (path) CoTaskMemFree(path);
    return Error("can't find the roaming application-data folder");
  }
  std::string dir = fromWide(path);
  CoTaskMemFree(path);
  return dir;
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string dir = n ? fromWide(std::wstring_view(buf, n)) : "C:\\Windows\\Temp";
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

// The DNS host name as set, not the NetBIOS name (upper case, at most 15
// characters). A buffer too small fails with the size needed in n.
std::string hostName() {
  std::wstring buf(64, L'\0');
  for (int tries = 0; tries < 4; tries++) {
    DWORD n = static_cast<DWORD>(buf.size());
    if (GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &n)) {
      return fromWide(std::wstring_view(buf.data(), n));
    }
    if (GetLastError() != ERROR_MORE_DATA) return "";
    buf.resize(std::max<size_t>(n, buf.size() * 2));
  }
  return "";
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError("GetModuleFileName", "");
    if (n < buf.size()) {
      buf.resize(n);
      return fromWide(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Error makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(toWide(dir)), ec);
  if (ec) return osError("mkdir " + dir, ec.value());
  if (!std::filesystem::is_directory(std::filesystem::path(toWide(dir)), ec))
    return Error("mkdir " + dir + ": not a directory");
  return {};
}

Error writeFile(const std::string& path, std::string_view data, bool sync) {
  HANDLE opened = CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return lastError("open", path);
  // Closed after each error below has been read.
  WinHandle h(opened);
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 30));
    if (!WriteFile(h.get(), data.data() + done, chunk, &n, nullptr)) return lastError("write", path);
    done += n;
  }
  if (sync && !FlushFileBuffers(h.get())) return lastError("sync", path);
  return {};
}

Result<std::string> readFile(const std::string& path) {
  HANDLE opened = CreateFileW(toWide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return lastError("open", path);
  WinHandle h(opened);
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return lastError("read", path);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Error renameReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(toWide(from).c_str(), toWide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return lastError("rename " + from, to);
  return {};
}

Error spareDescriptors(int) {
  return {};
}

namespace {

// The value of an environment variable, "" when it is unset.
std::wstring environmentValue(const wchar_t* name) {
  std::wstring value(512, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    bool fits = n < value.size();
    value.resize(n);  // when it didn't fit, n counted the terminating NUL too
    if (fits) return value;
  }
}

// The folders of a PATH value in order. A ";" inside double quotes belongs
// to the folder; the quotes themselves are dropped.
std::vector<std::wstring> pathFolders(std::wstring_view path) {
  std::vector<std::wstring> folders(1);
  bool quoted = false;
  for (wchar_t c : path) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      folders.emplace_back();
    } else {
      folders.back() += c;
    }
  }
  return folders;
}

bool isSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// Whether a folder is named in full, from a drive's root ("C:\...") or a
// network share ("\\server\..."), rather than from the current folder or
// the current drive.
bool fullyQualified(std::wstring_view dir) {
  if (dir.size() >= 3 && dir[1] == L':' && isSeparator(dir[2]))
    return (dir[0] >= L'A' && dir[0] <= L'Z') || (dir[0] >= L'a' && dir[0] <= L'z');
  return dir.size() >= 2 && isSeparator(dir[0]) && isSeparator(dir[1]);
}

// A full path in the form that the file functions take beyond MAX_PATH
// characters ("\\?\C:\..." or "\\?\UNC\server\..."); "" when it can't be
// made.
std::wstring longPathForm(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return {};
    bool fits = n < full.size();
    full.resize(n);
    if (fits) break;
  }
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Whether path names an existing entry that is not a folder.
bool isFile(const std::wstring& path) {
  std::wstring query = path.size() < MAX_PATH ? path : longPathForm(path);
  DWORD attrs = query.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(query.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::string lookPath(const std::string& name) {
  const std::wstring file = toWide(name);
  for (std::wstring& dir : pathFolders(environmentValue(L"PATH"))) {
    if (!fullyQualified(dir)) continue;
    if (!isSeparator(dir.back())) dir += L'\\';
    if (std::wstring candidate = dir + file; isFile(candidate)) return fromWide(candidate);
  }
  return "";
}

std::vector<std::string> packageToolDirs() {
  return {};
}

}  // namespace ambrel
