// Desktop notices on Windows: MessageBoxW and the URL protocol handler.
#include <windows.h>

#include <memory>

#include "base/task_group.h"
#include "platform/notices.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/wide_win.h"

namespace ambrel {

namespace {

// A text holding a NUL character can't be passed; it becomes a null pointer.
bool convertible(const std::string& s) {
  return s.find('\0') == std::string::npos;
}

// The waits for helpers that may outlive their caller (the browser opener):
// one group for the program's whole life. The program ends without waiting
// for them, since such a helper may run on as the browser itself.
TaskGroup& helperWaits() {
  static TaskGroup* group = new TaskGroup();  // never destroyed
  return *group;
}

}  // namespace

void alert(const std::string& title, const std::string& text) {
  std::wstring wtitle = toWide(title), wtext = toWide(text);
  const UINT style = MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST;  // 0x50040
  MessageBoxW(nullptr, convertible(text) ? wtext.c_str() : nullptr,
              convertible(title) ? wtitle.c_str() : nullptr, style);
}

void openURL(const std::string& url) {
  std::string rundll = lookPath("rundll32.exe");
  if (rundll.empty()) return;
  ProcessSpec spec;
  spec.path = rundll;
  spec.args = {"url.dll,FileProtocolHandler", url};
  spec.killWithAmbrel = false;
  spec.hideWindow = false;
  auto proc = Process::NewProcess(spec);
  if (!proc.ok()) return;
  std::shared_ptr<Process> p(std::move(proc.value()));
  // Without a thread to reap it, the helper (which ends quickly) is waited
  // for here: dropping it would kill it.
  if (!helperWaits().spawn("browser helper wait", [p] { p->wait(); }).ok()) p->wait();
}

}  // namespace ambrel
