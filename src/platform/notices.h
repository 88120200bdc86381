// The program's boundary to the desktop: a message box and the browser.
#pragma once

#include <string>

namespace ambrel {

// Shows a modal message box and returns when the user has closed it.
// Without a desktop (Linux with no display) the title and text go to the log.
void alert(const std::string& title, const std::string& text);
// Opens url in the default browser; returns at once and reports nothing.
void openURL(const std::string& url);

}  // namespace ambrel
