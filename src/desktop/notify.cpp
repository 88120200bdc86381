#include "desktop/notify.h"

#include <mutex>

#include "platform/notices.h"

namespace ambrel {

namespace {

std::mutex mu;
Notices current;  // guarded by mu; empty members mean the platform's

Notices snapshot() {
  std::lock_guard lock(mu);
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
  std::lock_guard lock(mu);
  current = std::move(notices);
}

}  // namespace ambrel
