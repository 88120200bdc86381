// The update check: reads the version offered on the update site and tells
// the user, in a message box, whether a newer one exists.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"

namespace ambrel {

// The update site's base address: an https address ending in "/", set when
// the program is built. The download page is this address itself.
extern const char* const kUpdateSite;

// The limit on the whole exchange with the update site.
constexpr Clock::duration kUpdateLimit = std::chrono::seconds(10);

// The whole check with its message boxes, against site (the tray's is
// kUpdateSite) with limit on the whole exchange (the tray's is
// kUpdateLimit). The exchange ends at once when ctx ends, and then no box
// is shown. Blocks its thread while a box is open; start it as a task of
// its own.
void checkForUpdatesAt(const ContextPtr& ctx, const std::string& site, Clock::duration limit);

// The version named by site's manifest (site + "downloads/Ambrel.json"), or
// an error whose text is meant for the user. Up to 10 redirects are
// followed, to https addresses only (or plain http from an http site).
Result<std::string> latestVersion(const ContextPtr& ctx, const HttpClient& client,
                                  const std::string& site);

// True when candidate is a newer version than current: dot-separated
// numbers compared part by part, a missing or unreadable part counting as 0.
bool newerVersion(const std::string& candidate, const std::string& current);

}  // namespace ambrel
