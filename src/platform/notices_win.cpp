// Desktop notices on Windows: MessageBoxW and the URL protocol handler.
#include <windows.h>

#include <memory>
#include <thread>

#include "base/task.h"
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
  auto proc = Process::start(spec);
  if (!proc.ok()) return;
  std::shared_ptr<Process> p(std::move(proc.value()));
  std::thread([p] { runTask("browser helper wait", [&] { p->wait(); }); }).detach();
}

}  // namespace ambrel
