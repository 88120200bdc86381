// Desktop notices on Linux and other POSIX desktops.
#include <cstdlib>

#include "base/log.h"
#include "base/task_group.h"
#include "platform/notices.h"
#include "platform/process.h"
#include "platform/system.h"

namespace ambrel {

namespace {

bool haveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

// The waits for helpers that may outlive their caller (the browser opener):
// one group for the program's whole life. The program ends without waiting
// for them, since such a helper may run on as the browser itself.
TaskGroup& helperWaits() {
  static TaskGroup* group = new TaskGroup();  // never destroyed
  return *group;
}

// Starts a child that may outlive the caller and reaps it in the background.
bool startDetached(const std::string& path, std::vector<std::string> args, bool waitForIt) {
  ProcessSpec spec;
  spec.path = path;
  spec.args = std::move(args);
  spec.killWithAmbrel = waitForIt;
  auto proc = Process::NewProcess(spec);
  if (!proc.ok()) return false;
  std::shared_ptr<Process> p(std::move(proc.value()));
  if (waitForIt) {
    p->wait();
  } else {
    // Without a thread to reap it, the helper (which ends quickly) is
    // waited for here: dropping it would kill it.
    if (!helperWaits().spawn("helper wait", [p] { p->wait(); }).ok()) p->wait();
  }
  return true;
}

}  // namespace

void alert(const std::string& title, const std::string& text) {
  if (haveDisplay()) {
    if (std::string zenity = lookPath("zenity"); !zenity.empty()) {
      if (startDetached(zenity, {"--info", "--title", title, "--text", text, "--no-markup"}, true))
        return;
    }
    if (std::string xmsg = lookPath("xmessage"); !xmsg.empty()) {
      if (startDetached(xmsg, {"-center", "-title", title, title + "\n\n" + text}, true)) return;
    }
  }
  logf("{}: {}", title, text);
}

void openURL(const std::string& url) {
  std::string opener = lookPath("xdg-open");
  if (opener.empty()) return;
  startDetached(opener, {url}, false);
}

}  // namespace ambrel
