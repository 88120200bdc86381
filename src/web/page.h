// The settings page: a template built into the program (assets/page.html),
// parsed once at start-up and rendered per request with every inserted
// value escaped for HTML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/bridge.h"

namespace ambrel {

// The template's bytes, generated from assets/page.html at build time.
extern const char kPageTemplate[];
extern const std::size_t kPageTemplateSize;
// The page's script (assets/page.js), generated the same way.
extern const char kPageScript[];
extern const std::size_t kPageScriptSize;

// What one rendering of the page shows.
struct PageValues {
  Status S;                          // the status snapshot
  std::vector<std::string> Devices;  // the audio inputs; empty when the listing failed
  std::string DeviceListError;       // why the listing failed, or ""
  std::string Msg;                   // the result of the last form action, or ""
};

// Parses the template. Call once at start-up, before serving; a template
// that does not parse ends the program with a log line. Later calls do
// nothing.
void loadPageTemplate();

// What a live feed's row shows in place of "live" while the feed is silent
// (silentSeconds as in FeedStatus), e.g. "live, but silent for 2 min: check
// the Dante routing of channel 3", in whole minutes from one minute on and
// in seconds before; "" when silentSeconds is 0.
std::string silenceText(int64_t silentSeconds, int64_t channel);

// The page for v. Any thread.
std::string renderPage(const PageValues& v);

}  // namespace ambrel
