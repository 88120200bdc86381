/*
 * Finds out whether the update site offers a newer version and tells the user. The check fetches
 * the manifest, takes the version text from it and compares that with the program's own, number by
 * number. Each step that fails returns an error whose text ends up inside the message box. It runs
 * on the caller's thread from start to end and keeps no state between checks.
 */
#include "desktop/update.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "app/version.h"
#include "base/json.h"
#include "desktop/notify.h"

#ifndef AMBREL_UPDATE_SITE
#error "AMBREL_UPDATE_SITE must name the update site"
#endif

namespace ambrel {

const char* const kUpdateSite = AMBREL_UPDATE_SITE;

namespace {

// Keeps empty parts: "1.." gives "1", "" and "", and an empty string gives one empty part. The
// views point into the caller's string, which must outlive them.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One part as a signed 64-bit number: 0 when it isn't one, the nearest limit
// when it is too large.
int64_t partNumber(std::string_view p) {
  while (!p.empty() && isSpace(p.front())) p.remove_prefix(1);
  while (!p.empty() && isSpace(p.back())) p.remove_suffix(1);
  bool negative = false;
  // At most one sign is taken; a second one fails the digit test below and makes the part 0.
  if (!p.empty() && (p.front() == '+' || p.front() == '-')) {
    negative = p.front() == '-';
    p.remove_prefix(1);
  }
  if (p.empty()) return 0;
  // Accumulated as a negative number, whose range reaches one further.
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  int64_t n = 0;
  bool clamped = false;
  for (char c : p) {
    // One bad character voids the whole part: "0-beta" counts as 0, and so does "v2".
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    // Later digits no longer change n, but they are still checked, so a letter after a huge number
    // still gives 0.
    if (clamped) continue;
    // Tests before multiplying, since signed overflow is undefined. With n at -922337203685477580,
    // a next digit 8 gives exactly the lowest value, while 9 would pass it and is clamped.
    if (n < (lowest + d) / 10) {
      clamped = true;
      n = lowest;
    } else {
      n = n * 10 - d;
    }
  }
  if (negative) return n;
  // The lowest value has no positive counterpart, so negating it would overflow.
  if (n == lowest) return std::numeric_limits<int64_t>::max();
  return -n;
}

}  // namespace

bool newerVersion(const std::string& candidate, const std::string& current) {
  auto a = splitDots(candidate), b = splitDots(current);
  for (size_t i = 0; i < a.size() || i < b.size(); i++) {
    int64_t x = i < a.size() ? partNumber(a[i]) : 0;
    int64_t y = i < b.size() ? partNumber(b[i]) : 0;
    // The first difference decides: 1.-1.5 is older than 1.0.1 because -1 is below 0, whatever
    // follows.
    if (x != y) return x > y;
  }
  return false;
}

Result<std::string> latestVersion(const ContextPtr& ctx, const HttpClient& client,
                                  const std::string& site) {
  HttpRequest req;
  req.url = site + "downloads/Ambrel.json";
  req.maxRedirects = 10;
  auto res = client.send(ctx, req);
  if (!res.ok()) return res.error();
  if (res->status != 200) return Error("the site answered " + res->statusText);
  const Error unreadable("the site's version file couldn't be read");
  auto doc = parseFirstJSON(res->body);
  if (!doc.ok() || !doc->is_object()) return unreadable;
  std::string version;
  JsonReader reader(*doc, JsonReader::Strict, "manifest");
  reader.text("version", version);
  // A missing version and an empty one end in the same error as a file that isn't JSON.
  if (reader.failed() || version.empty()) return unreadable;
  return version;
}

void checkForUpdatesAt(const ContextPtr& ctx, const std::string& site, Clock::duration limit) {
  HttpClient client(limit);
  auto remote = latestVersion(ctx, client, site);
  // Comes before the error test, because an exchange cut short by ctx also returns an error and
  // would otherwise show the failure box.
  if (ctx->done()) return;  // the program is ending: nobody asked for a box now
  if (!remote.ok()) {
    notifyAlert("Couldn't check for updates",
                "The Ambrel site couldn't be reached (" + remote.error().message() +
                    "). Check this computer's internet connection, then try again.");
    return;
  }
  const std::string own = kVersion;
  if (newerVersion(*remote, own)) {
    notifyAlert("Ambrel " + *remote + " is available",
                "You have version " + own +
                    ". The download page opens now: download the new version and install it "
                    "over this one.");
    notifyURL(site);
    return;
  }
  notifyAlert("Ambrel is up to date", "Version " + own + " is the newest.");
}

}  // namespace ambrel
