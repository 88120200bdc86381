// The message box and the browser as the desktop parts reach them: the
// platform's alert and openURL, unless a test has put its own in place.
#pragma once

#include <functional>
#include <string>

namespace ambrel {

struct Notices {
  std::function<void(const std::string& title, const std::string& text)> alert;
  std::function<void(const std::string& url)> openURL;
};

// Shows a message box through the current notices; blocks until it closes.
void notifyAlert(const std::string& title, const std::string& text);
// Opens url through the current notices; returns at once.
void notifyURL(const std::string& url);

// Test only: replaces the notices of the whole process; an empty member
// means the platform's. Any thread: calls already under way finish with the
// old ones.
void TEST_setNotices(Notices notices);

}  // namespace ambrel
