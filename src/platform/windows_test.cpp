// Windows-only checks of the platform layer against the real system: the
// command line a child receives, its hidden start and its job object; the
// host name; the tray menu's texts and item tooltips; the lookup of programs
// on PATH.
#ifdef _WIN32

#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/tray.h"
#include "platform/wide_win.h"

namespace ambrel {
namespace {

// arg_echo.exe lies beside the test program.
std::string echoPath() {
  std::string self = executablePath().value();
  return self.substr(0, self.find_last_of("\\/") + 1) + "arg_echo.exe";
}

// Runs arg_echo with args and returns its NUL-separated records.
std::vector<std::string> echo(const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.path = echoPath();
  spec.args = args;
  spec.pipeStdout = true;
  auto proc = Process::NewProcess(spec);
  EXPECT_TRUE(proc.ok()) << (proc.ok() ? "" : proc.error().message());
  if (!proc.ok()) return {};
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*proc)->read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ((*proc)->wait().failureText(), "");
  std::vector<std::string> records;
  size_t start = 0;
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] == '\0') {
      records.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  return records;
}

TEST(WindowsProcess, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "quote\"inside",
      "\"quoted\"",
      "trailing\\",
      "trailing two\\\\",
      "back\\\\\"slash",
      "C:\\Program Files\\x",
      "url.dll,FileProtocolHandler",
      "http://127.0.0.1:4457/?a=b&c=d",
      "caf\xc3\xa9 \xe2\x80\xa6",
      "%PATH%",
      "^&|<>",
  };
  auto records = echo(args);
  ASSERT_EQ(records.size(), args.size() + 1);
  for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(records[i + 1], args[i]) << i;
}

TEST(WindowsProcess, ChildStartsHidden) {
  auto records = echo({});
  ASSERT_EQ(records.size(), 1u);
  std::string want = "flags=" + std::to_string(STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW) +
                     " show=" + std::to_string(SW_HIDE);
  EXPECT_EQ(records[0], want);
}

TEST(WindowsProcess, ChildSitsInAJobAndDiesWithItsHandle) {
  ProcessSpec spec;
  spec.path = echoPath();
  spec.args = {"wait"};
  auto proc = Process::NewProcess(spec);
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE,
                         static_cast<DWORD>((*proc)->pid()));
  ASSERT_NE(h, nullptr);
  BOOL inJob = FALSE;
  ASSERT_TRUE(IsProcessInJob(h, nullptr, &inJob));
  EXPECT_TRUE(inJob);
  proc.value().reset();
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  CloseHandle(h);
}

// The host name is the DNS one; the NetBIOS name is made from it (at most
// 15 characters, upper case). The scripts that run these tests under wine
// give the Linux host name, which wine passes on, in AMBREL_TEST_HOST_NAME.
TEST(WindowsHostName, IsTheNameAsSetNotTheNetBiosOne) {
  const std::string name = hostName();
  ASSERT_FALSE(name.empty());
  if (const char* want = std::getenv("AMBREL_TEST_HOST_NAME"); want && *want) {
    EXPECT_EQ(name, want);
  }
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(buf, &n));
  std::string netbios = name.substr(0, MAX_COMPUTERNAME_LENGTH);
  for (char& c : netbios) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(fromWide(std::wstring_view(buf, n)), netbios);
}

// Checks pred every 20 ms for up to 10 s; whether it came true.
template <class Pred>
bool waitFor(Pred pred) {
  for (int i = 0; i < 500; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

std::wstring className(HWND w) {
  wchar_t name[64];
  int n = GetClassNameW(w, name, 64);
  return std::wstring(name, n > 0 ? n : 0);
}

// The first window of thread of class cls (and owned by owner, unless null).
HWND threadWindow(DWORD thread, const wchar_t* cls, HWND owner = nullptr) {
  struct Search {
    const wchar_t* cls;
    HWND owner, found;
  } search{cls, owner, nullptr};
  EnumThreadWindows(
      thread,
      [](HWND w, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        if (className(w) != s->cls || (s->owner && GetWindow(w, GW_OWNER) != s->owner)) return TRUE;
        s->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring windowText(HWND w) {
  wchar_t text[512];
  int n = GetWindowTextW(w, text, 512);
  return std::wstring(text, n > 0 ? n : 0);
}

// The position of the highlighted item of menu, or -1.
int selected(HMENU menu) {
  for (int i = 0; i < GetMenuItemCount(menu); i++)
    if (GetMenuState(menu, i, MF_BYPOSITION) & MF_HILITE) return i;
  return -1;
}

// Drives the tray's open menu from the keyboard, as a user would, and reads
// back what it shows; closes the menu again whatever happens.
class OpenTrayMenu {
 public:
  explicit OpenTrayMenu(DWORD loopThread) : thread_(loopThread) {
    owner_ = threadWindow(thread_, L"AmbrelTray");
    if (!owner_) return;
    PostMessageW(owner_, WM_APP + 1, 0, WM_RBUTTONUP);  // the icon's right click
    waitFor([&] {
      window_ = threadWindow(thread_, L"#32768");
      return window_ && IsWindowVisible(window_);
    });
    if (window_) menu_ = reinterpret_cast<HMENU>(SendMessageW(window_, MN_GETHMENU, 0, 0));
  }
  ~OpenTrayMenu() {
    if (!owner_) return;
    waitFor([&] {
      if (!window_ || !IsWindow(window_) || !IsWindowVisible(window_)) return true;
      key(VK_ESCAPE);
      return false;
    });
  }

  HMENU menu() const { return menu_; }
  HWND owner() const { return owner_; }

  std::wstring text(int pos) const {
    wchar_t text[256];
    int n = GetMenuStringW(menu_, pos, text, 256, MF_BYPOSITION);
    return std::wstring(text, n > 0 ? n : 0);
  }

  // Presses vk until the item at pos is highlighted; whether it came to be.
  bool select(UINT vk, int pos) {
    for (int i = 0; i < 8 && selected(menu_) != pos; i++) {
      int before = selected(menu_);
      key(vk);
      if (!waitFor([&] { return selected(menu_) != before; })) return false;
    }
    return selected(menu_) == pos;
  }

  void key(UINT vk) { PostMessageW(owner_, WM_KEYDOWN, vk, 1); }

 private:
  DWORD thread_;
  HWND owner_ = nullptr, window_ = nullptr;
  HMENU menu_ = nullptr;
};

std::string str(const RECT& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" +
         std::to_string(r.right) + "," + std::to_string(r.bottom) + ")";
}

const std::string kPairTip =
    "Pair with your church, choose the Dante Virtual Soundcard, see what's live";
const std::string kUpdateTip = "Looks for a newer Ambrel on http://127.0.0.1:9/?a=1&b=2";

// Opens the menu with the mouse at cursor and checks its texts, then moves
// through it with the keyboard and checks the item tooltips that come and go.
void checkTrayMenu(DWORD loopThread, POINT cursor) {
  SetCursorPos(cursor.x, cursor.y);
  OpenTrayMenu open(loopThread);
  ASSERT_NE(open.owner(), nullptr);
  ASSERT_NE(open.menu(), nullptr) << "the menu did not open";
  HWND tipWnd = threadWindow(loopThread, TOOLTIPS_CLASSW, open.owner());
  ASSERT_NE(tipWnd, nullptr);

  // Each "&" doubled, so that none becomes a shortcut mark.
  EXPECT_EQ(open.text(0), L"Ambrel: Saints Peter && Paul \u00b7 ready");
  EXPECT_EQ(open.text(1), L"Tom &&&& Jerry");
  EXPECT_EQ(open.text(2), L"Rock &&");
  EXPECT_EQ(open.text(4), L"Open at Login");

  // Waits for the tooltip to show text ("" for hidden) and returns whether
  // it did.
  auto tipShows = [&](const std::string& text) {
    auto now = [&] { return IsWindowVisible(tipWnd) ? fromWide(windowText(tipWnd)) : ""; };
    waitFor([&] { return now() == text; });
    EXPECT_EQ(now(), text);
    return now() == text;
  };

  struct Step {
    UINT key;
    int pos;           // the item selected by the key
    std::string want;  // its tooltip, "" for none shown
  };
  const Step steps[] = {
      {VK_DOWN, 1, kPairTip}, {VK_DOWN, 2, kUpdateTip}, {VK_DOWN, 4, ""}, {VK_UP, 2, kUpdateTip},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.pos);
    ASSERT_TRUE(open.select(step.key, step.pos));
    if (!tipShows(step.want) || step.want.empty()) continue;
    // Beside the item: clear of the menu to one side, level with the item.
    RECT tip{}, item{}, menu{};
    GetWindowRect(tipWnd, &tip);
    ASSERT_TRUE(GetMenuItemRect(nullptr, open.menu(), step.pos, &item));
    GetWindowRect(threadWindow(loopThread, L"#32768"), &menu);
    EXPECT_TRUE(tip.left >= menu.right || tip.right <= menu.left)
        << "tip " << str(tip) << " menu " << str(menu);
    EXPECT_TRUE(tip.top < item.bottom && tip.bottom > item.top)
        << "tip " << str(tip) << " item " << str(item);
  }

  // Closing the menu takes the tooltip with it.
  open.key(VK_ESCAPE);
  EXPECT_TRUE(waitFor([&] { return !IsWindowVisible(threadWindow(loopThread, L"#32768")); }));
  tipShows("");
}

TEST(WindowsTray, MenuTextsShowTheirAmpersandsAndSelectedItemsTheirTooltips) {
  auto tray = Tray::NewTray();
  ASSERT_NE(tray, nullptr);
  const DWORD loopThread = GetCurrentThreadId();
  std::promise<void> done;
  tray->run(
      [&] {
        TrayItem* status = tray->addItem("Ambrel: starting\u2026", "");
        status->disable();
        tray->addItem("Tom && Jerry", kPairTip);
        tray->addItem("Rock &", kUpdateTip);
        tray->addSeparator();
        tray->addCheckbox("Open at Login", "", false);
        status->setTitle("Ambrel: Saints Peter & Paul \u00b7 ready");
        // In the middle of the screen, and in its bottom right-hand corner,
        // where the menu opens up and to the left and has no room to its right.
        const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
        for (POINT cursor : {POINT{w / 2, h / 2}, POINT{w - 2, h - 2}}) {
          SCOPED_TRACE(str(RECT{cursor.x, cursor.y, w, h}));
          checkTrayMenu(loopThread, cursor);
        }
        tray->quit();
        done.set_value();
      },
      [] {});
  done.get_future().wait();
}

// Folders and files made for a test under the temporary folder, through the
// "\\?\" form so that paths may pass MAX_PATH; removed afterwards.
class Scratch {
 public:
  Scratch() {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    root_ = std::wstring(tmp, n) + L"ambrel-lookpath-" + std::to_wstring(GetCurrentProcessId()) +
            L"-" + std::to_wstring(GetTickCount64());
    folder(root_);
  }
  ~Scratch() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      std::wstring p = L"\\\\?\\" + it->first;
      if (it->second) {
        RemoveDirectoryW(p.c_str());
      } else {
        DeleteFileW(p.c_str());
      }
    }
  }

  const std::wstring& root() const { return root_; }

  // Makes the folder path (its parent must exist) and returns it.
  std::wstring folder(const std::wstring& path) {
    EXPECT_TRUE(CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr)) << GetLastError();
    made_.emplace_back(path, true);
    return path;
  }
  void copy(const std::wstring& from, const std::wstring& to) {
    EXPECT_TRUE(CopyFileW(from.c_str(), (L"\\\\?\\" + to).c_str(), TRUE)) << GetLastError();
    made_.emplace_back(to, false);
  }

 private:
  std::wstring root_;
  std::vector<std::pair<std::wstring, bool>> made_;  // path, whether a folder
};

// Sets PATH and the current folder for a test, and puts them back.
class LookPathScene {
 public:
  LookPathScene() {
    wchar_t dir[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, dir);
    cwd_.assign(dir, n);
    n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    path_.resize(n);
    hadPath_ = n > 0 && GetEnvironmentVariableW(L"PATH", path_.data(), n) == n - 1;
    if (hadPath_) path_.resize(n - 1);
  }
  ~LookPathScene() {
    SetCurrentDirectoryW(cwd_.c_str());
    SetEnvironmentVariableW(L"PATH", hadPath_ ? path_.c_str() : nullptr);
  }

 private:
  std::wstring cwd_, path_;
  bool hadPath_ = false;
};

TEST(WindowsLookPath, SearchesOnlyTheFoldersPathNamesInFull) {
  Scratch scratch;
  LookPathScene scene;  // leaves the scratch folder before it goes
  const std::wstring tool = toWide(echoPath());
  // A planted ffmpeg.exe in the folder the program is started from.
  const std::wstring start = scratch.folder(scratch.root() + L"\\start");
  scratch.copy(tool, start + L"\\ffmpeg.exe");
  ASSERT_TRUE(SetCurrentDirectoryW(start.c_str()));
  // The real one, on PATH.
  const std::wstring bin = scratch.folder(scratch.root() + L"\\bin");
  scratch.copy(tool, bin + L"\\ffmpeg.exe");
  // A folder of that name.
  const std::wstring folderOnly = scratch.folder(scratch.root() + L"\\folder");
  scratch.folder(folderOnly + L"\\ffmpeg.exe");
  // One deeper than MAX_PATH reaches.
  std::wstring deep = scratch.folder(scratch.root() + L"\\" + std::wstring(100, L'd'));
  deep = scratch.folder(deep + L"\\" + std::wstring(100, L'e'));
  deep = scratch.folder(deep + L"\\" + std::wstring(80, L'f'));
  scratch.copy(tool, deep + L"\\ffmpeg.exe");
  ASSERT_GT((deep + L"\\ffmpeg.exe").size(), size_t{MAX_PATH});
  const std::wstring startOnThisDrive = start.substr(2);  // "\\Users\\...\\start"

  struct Case {
    const char* what;
    std::wstring path;  // the value of PATH
    std::wstring want;  // the folder found in, "" for none
  };
  const Case cases[] = {
      {"no PATH entry: the current folder is not searched", L"", L""},
      {"empty and relative entries are passed over",
       L";.;.\\;..\\start;" + startOnThisDrive + L";C:start", L""},
      {"a full folder after them is searched", L";.;" + bin, bin},
      {"a folder of the tool's name is passed over", folderOnly + L";" + bin, bin},
      {"quotes around an entry are dropped", L"\"" + bin + L"\";" + start, bin},
      {"a trailing backslash is not doubled", bin + L"\\", bin},
      {"a path longer than MAX_PATH is found whole", L"Z:\\nowhere;" + deep, deep},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", c.path.c_str()));
    EXPECT_EQ(lookPath("ffmpeg.exe"), c.want.empty() ? "" : fromWide(c.want + L"\\ffmpeg.exe"))
        << c.what;
  }

  // Nor is the program's own folder, where arg_echo.exe lies.
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", bin.c_str()));
  EXPECT_EQ(lookPath("arg_echo.exe"), "");
}

}  // namespace
}  // namespace ambrel

#endif
