/*
 * Sends message boxes and page openings to the functions set for the process, or to the platform's
 * where none is set. Each call copies them under the mutex and runs them after releasing it, so an
 * open message box holds up no other notice.
 */
#include "desktop/notify.h"

#include "base/mutex.h"
#include "platform/notices.h"

namespace ambrel {

namespace {

Mutex mu;
Notices current GUARDED_BY(mu);  // empty members mean the platform's

Notices snapshot() {
  MutexLock lock(mu);
  return current;
}

}  // namespace

void notifyAlert(const std::string& title, const std::string& text) {
  Notices n = snapshot();
  if (n.alert) {
    n.alert(title, text);
  } else {
    alert(title, text);
  }
}

void notifyURL(const std::string& url) {
  Notices n = snapshot();
  if (n.openURL) {
    n.openURL(url);
  } else {
    openURL(url);
  }
}

void TEST_setNotices(Notices notices) {
  MutexLock lock(mu);
  current = std::move(notices);
}

}  // namespace ambrel
