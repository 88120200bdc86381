// The tray on Windows: Shell_NotifyIconW on a hidden window of the main
// thread, with a popup menu on a left or right click. Plain menus have no
// item tooltips, so a tracking tooltip (common controls) is put beside an
// item that has one while the item is selected.
//
// The window is a top-level one that is never shown (a message-only window
// would not hear of log-off and shutdown, nor of Explorer restarting). The
// menu is built afresh from the items' state each time it opens, so that
// other threads only ever touch that state, never a menu handle.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>

#include "base/mutex.h"
#include "base/task_group.h"
#include "platform/tray.h"
#include "platform/wide_win.h"

namespace ambrel {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;  // mouse events on the icon
constexpr UINT kEndMessage = WM_APP + 2;   // end the message loop
constexpr UINT kIconID = 1;
constexpr UINT_PTR kTipID = 1;  // the item tooltip's one tool

// A title as a menu item text: menus take "&" for the mark of a keyboard
// shortcut, so each one is doubled to show as itself.
std::wstring menuText(const std::string& title) {
  std::wstring text;
  for (wchar_t c : toWide(title)) {
    if (c == L'&') text += L'&';
    text += c;
  }
  return text;
}

class WinTray;

class WinTrayItem : public TrayItem {
 public:
  WinTrayItem(std::string title, const std::string& tooltip, bool checkbox, bool checked,
              bool separator)
      : tooltip_(toWide(tooltip)),
        title_(std::move(title)),
        checkbox_(checkbox),
        separator_(separator),
        checked_(checked) {}

  // "" for none; never changes.
  const std::wstring& tooltip() const { return tooltip_; }

  void disable() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    enabled_ = false;
  }
  void setTitle(const std::string& title) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    title_ = title;
  }
  void setChecked(bool on) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    checked_ = on;
  }
  bool checked() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return checked_;
  }

  // Appends this entry to a menu being built, with command id.
  void appendTo(HMENU menu, UINT id) const EXCLUDES(mu_) {
    if (separator_) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      return;
    }
    MutexLock lock(mu_);
    UINT flags = MF_STRING;
    if (!enabled_) flags |= MF_GRAYED;
    if (checkbox_ && checked_) flags |= MF_CHECKED;
    AppendMenuW(menu, flags, id, menuText(title_).c_str());
  }

 private:
  const std::wstring tooltip_;
  mutable Mutex mu_;
  std::string title_ GUARDED_BY(mu_);
  const bool checkbox_, separator_;
  bool enabled_ GUARDED_BY(mu_) = true;
  bool checked_ GUARDED_BY(mu_);
};

class WinTray : public Tray {
 public:
  bool create() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinTray::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"AmbrelTray";
    RegisterClassExW(&wc);
    hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"Ambrel", WS_POPUP, 0, 0, 0, 0,
                            nullptr, nullptr, wc.hInstance, this);
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    if (!hwnd_) return false;
    createItemTip();
    return true;
  }

  void run(std::function<void()> ready, std::function<void()> exit) override {
    if (!begin(std::move(exit))) {
      finish();
      DestroyWindow(hwnd_);
      return;
    }
    // ready runs beside the loop; run() returns once it has returned too.
    TaskGroup start;
    if (!startReady(start, std::move(ready))) {
      DestroyWindow(hwnd_);
      return;
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    start.wait();
  }

  void setIcon(std::string_view ico) override EXCLUDES(mu_) {
    HICON icon = iconFrom(ico);
    if (!icon) return;
    MutexLock lock(mu_);
    if (icon_) DestroyIcon(icon_);
    icon_ = icon;
    showLocked();
  }

  void setTooltip(const std::string& text) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    tip_ = toWide(text);
    if (added_) showLocked();
  }

  TrayItem* addItem(const std::string& title, const std::string& tooltip) override {
    return add(std::make_unique<WinTrayItem>(title, tooltip, false, false, false));
  }
  TrayItem* addCheckbox(const std::string& title, const std::string& tooltip,
                        bool checked) override {
    return add(std::make_unique<WinTrayItem>(title, tooltip, true, checked, false));
  }
  void addSeparator() override { add(std::make_unique<WinTrayItem>("", "", false, false, true)); }

 protected:
  void removeIcon() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    removed_ = true;
    if (!added_) return;
    NOTIFYICONDATAW nid = baseData();
    Shell_NotifyIconW(NIM_DELETE, &nid);
    added_ = false;
  }

  void endLoop() override { PostMessageW(hwnd_, kEndMessage, 0, 0); }

 private:
  TrayItem* add(std::unique_ptr<WinTrayItem> item) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    items_.push_back(std::move(item));
    return items_.back().get();
  }

  NOTIFYICONDATAW baseData() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconID;
    return nid;
  }

  // Puts the icon up, or brings it up to date.
  void showLocked() REQUIRES(mu_) {
    if (removed_ || !icon_) return;
    NOTIFYICONDATAW nid = baseData();
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = icon_;
    size_t n = std::min(tip_.size(), std::size(nid.szTip) - 1);
    std::wmemcpy(nid.szTip, tip_.data(), n);
    nid.szTip[n] = L'\0';
    if (added_ && Shell_NotifyIconW(NIM_MODIFY, &nid)) return;
    added_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  }

  // The image of the ICO file nearest the small-icon size, as an icon.
  static HICON iconFrom(std::string_view ico) {
    int want = GetSystemMetrics(SM_CXSMICON);
    if (want <= 0) want = 16;
    const IcoImage* best = nullptr;
    std::vector<IcoImage> images = icoImages(ico);
    for (const IcoImage& img : images) {
      bool better = !best || (best->width < want ? img.width > best->width
                                                 : img.width >= want && img.width < best->width);
      if (better) best = &img;
    }
    if (!best) return nullptr;
    auto* bits = reinterpret_cast<PBYTE>(const_cast<char*>(best->data.data()));
    return CreateIconFromResourceEx(bits, static_cast<DWORD>(best->data.size()), TRUE, 0x00030000,
                                    want, want, LR_DEFAULTCOLOR);
  }

  void showMenu() EXCLUDES(mu_) {
    HMENU menu = CreatePopupMenu();
    std::vector<WinTrayItem*> order;
    {
      MutexLock lock(mu_);
      for (auto& item : items_) {
        order.push_back(item.get());
        item->appendTo(menu, static_cast<UINT>(order.size()));
      }
    }
    POINT at;
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if our window is
    // in the foreground.
    SetForegroundWindow(hwnd_);
    // Without TPM_NONOTIFY the window hears of the selection (WM_MENUSELECT)
    // for the item tooltips; TPM_RETURNCMD still keeps WM_COMMAND away.
    UINT cmd = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr);
    hideItemTip();
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (cmd >= 1 && cmd <= order.size()) click(order[cmd - 1]);
  }

  // The tooltip window for menu items: one tool, shown and moved by hand
  // (tracking), its text taken as it is (no "&" marks).
  void createItemTip() {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES};
    InitCommonControlsEx(&icc);
    tipWnd_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                              WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (!tipWnd_) return;
    TTTOOLINFOW ti = tipTool(const_cast<wchar_t*>(L""));
    ti.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    SendMessageW(tipWnd_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    // Long tips wrap at about 300 pixels at 100 % scaling.
    HDC screen = GetDC(nullptr);
    int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
    if (screen) ReleaseDC(nullptr, screen);
    SendMessageW(tipWnd_, TTM_SETMAXTIPWIDTH, 0, MulDiv(300, dpi > 0 ? dpi : 96, 96));
  }

  // The tool's description; its size leaves out the fields that older
  // common controls don't know.
  TTTOOLINFOW tipTool(wchar_t* text) const {
    TTTOOLINFOW ti{};
    ti.cbSize = TTTOOLINFOW_V2_SIZE;
    ti.hwnd = hwnd_;
    ti.uId = kTipID;
    ti.lpszText = text;
    return ti;
  }

  void hideItemTip() {
    if (!tipWnd_) return;
    TTTOOLINFOW ti = tipTool(nullptr);
    SendMessageW(tipWnd_, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
  }

  // A menu selection moved (WM_MENUSELECT): shows the selected item's
  // tooltip beside it, or hides the tooltip when the item has none or the
  // menu closes.
  void menuSelect(UINT id, UINT flags, HMENU menu) EXCLUDES(mu_) {
    hideItemTip();
    if (!tipWnd_ || !menu || flags == 0xFFFF || (flags & (MF_POPUP | MF_SEPARATOR))) return;
    std::wstring tip;
    {
      MutexLock lock(mu_);
      if (id >= 1 && id <= items_.size()) tip = items_[id - 1]->tooltip();
    }
    if (tip.empty()) return;
    int count = GetMenuItemCount(menu), pos = 0;
    while (pos < count && GetMenuItemID(menu, pos) != id) pos++;
    RECT item;
    if (pos == count || !GetMenuItemRect(nullptr, menu, static_cast<UINT>(pos), &item)) return;

    TTTOOLINFOW ti = tipTool(tip.data());
    SendMessageW(tipWnd_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
    // To the right of the menu's frame when the screen has room there (the
    // menu of an icon in the corner often has none), otherwise to its left;
    // level with the item, but never below the screen's work area.
    RECT frame = item, window;
    HWND popup = WindowFromPoint({(item.left + item.right) / 2, (item.top + item.bottom) / 2});
    if (popup && GetWindowRect(popup, &window) && window.left <= item.left &&
        window.right >= item.right)
      frame = window;
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    bool bounded = GetMonitorInfoW(MonitorFromRect(&item, MONITOR_DEFAULTTONEAREST), &mi);
    auto place = [&](int width, int height) {
      const int gap = 2;
      POINT at{frame.right + gap, item.top};
      if (bounded) {
        if (at.x + width > mi.rcWork.right) at.x = frame.left - gap - width;
        if (at.y + height > mi.rcWork.bottom) at.y = mi.rcWork.bottom - height;
        at.x = std::max<LONG>(at.x, mi.rcWork.left);
        at.y = std::max<LONG>(at.y, mi.rcWork.top);
      }
      SendMessageW(tipWnd_, TTM_TRACKPOSITION, 0, MAKELPARAM(at.x, at.y));
    };
    // The bubble's size as the tooltip reports it may leave out its frame:
    // once shown, the window's own size places it for good.
    DWORD size = static_cast<DWORD>(
        SendMessageW(tipWnd_, TTM_GETBUBBLESIZE, 0, reinterpret_cast<LPARAM>(&ti)));
    place(LOWORD(size), HIWORD(size));
    SendMessageW(tipWnd_, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
    RECT shown;
    if (GetWindowRect(tipWnd_, &shown)) place(shown.right - shown.left, shown.bottom - shown.top);
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_MENUSELECT:
        menuSelect(LOWORD(wp), HIWORD(wp), reinterpret_cast<HMENU>(lp));
        return 0;
      case WM_UNINITMENUPOPUP:
      case WM_EXITMENULOOP:
        hideItemTip();
        return 0;
      case kIconMessage:
        if (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_RBUTTONUP ||
            LOWORD(lp) == WM_CONTEXTMENU)
          showMenu();
        return 0;
      case kEndMessage:
        DestroyWindow(hwnd_);
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // The session ends: the process goes when this returns.
        if (wp) finish();
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
          // Explorer restarted: the icon has to be added again.
          MutexLock lock(mu_);
          added_ = false;
          showLocked();
          return 0;
        }
        return DefWindowProcW(hwnd_, msg, wp, lp);
    }
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self || !self->hwnd_) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(msg, wp, lp);
  }

  HWND hwnd_ = nullptr;
  HWND tipWnd_ = nullptr;  // the menu items' tooltip; main thread only
  UINT taskbarCreated_ = 0;

  Mutex mu_;
  HICON icon_ GUARDED_BY(mu_) = nullptr;
  std::wstring tip_ GUARDED_BY(mu_);
  bool added_ GUARDED_BY(mu_) = false;    // the icon is up
  bool removed_ GUARDED_BY(mu_) = false;  // quitting, no icon
  std::vector<std::unique_ptr<WinTrayItem>> items_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Tray> Tray::NewTray() {
  auto tray = std::make_shared<WinTray>();
  if (!tray->create()) return nullptr;
  return tray;
}

}  // namespace ambrel
