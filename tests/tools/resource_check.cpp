// Reads back the resources that assets/ambrel.rc puts into an executable
// and writes what it finds, one fact a line, to the file named by its
// first argument (a GUI program has no standard output to rely on).
#include <windows.h>

#include <cstdio>
#include <string>

// Queries the version block, icon and manifest of the running executable through Win32 resource
// calls. wWinMain opens the shared output file first and closes it last, with the small helpers
// formatting between. A resource that isn't found leaves the exit code at 0, so a caller has to
// read the text.
static FILE* out = nullptr;

static void line(const std::string& s) {
  if (out) std::fputs((s + "\n").c_str(), out);
}

// The -1 makes n count the ending NUL, so "abc" gives n = 4 and a string of 3; the second call
// writes its NUL over the string's own terminator.
static std::string text(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

int WINAPI wWinMain(HINSTANCE self, HINSTANCE, PWSTR args, int) {
  // args is the unsplit command line after the program name, so quotes would become part of the
  // file name.
  out = _wfopen(args, L"w");
  if (!out) return 1;
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);

  DWORD size = GetFileVersionInfoSizeW(path, nullptr);
  std::string buf(size, '\0');
  // fixed and value point into buf, which must outlive them.
  if (size && GetFileVersionInfoW(path, 0, size, buf.data())) {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT n = 0;
    if (VerQueryValueW(buf.data(), L"\\", reinterpret_cast<void**>(&fixed), &n)) {
      // Each DWORD packs two 16-bit parts: 0x00010002 prints as "1.2".
      line("FileVersion " + std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionLS)));
      line("FileOS " + std::to_string(fixed->dwFileOS) + " FileType " +
           std::to_string(fixed->dwFileType));
    }
    for (const wchar_t* key : {L"FileDescription", L"ProductName", L"FileVersion",
                               L"ProductVersion", L"OriginalFilename", L"CompanyName",
                               L"LegalCopyright"}) {
      std::wstring q = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
      wchar_t* value = nullptr;
      // An absent string writes no line.
      if (VerQueryValueW(buf.data(), q.c_str(), reinterpret_cast<void**>(&value), &n))
        line(text(key) + " = " + text(value));
    }
  }
  for (int px : {16, 32, 48, 64, 256}) {
    HICON icon = static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(1), IMAGE_ICON, px, px, 0));
    line("icon " + std::to_string(px) + (icon ? " loaded" : " missing"));
    // Loaded without LR_SHARED, so each icon is ours to destroy.
    if (icon) DestroyIcon(icon);
  }
  // Type 24 is RT_MANIFEST.
  HRSRC manifest = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  line(std::string("manifest ") + (manifest ? "present" : "missing"));
  std::fclose(out);
  return 0;
}
