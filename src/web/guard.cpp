#include "web/guard.h"

#include <cctype>

#include "base/strings.h"
#include "base/url.h"

namespace ambrel {

namespace {

bool isURLEncodedForm(const Request& req) {
  std::string type = req.header("Content-Type");
  std::string_view media = trimSpace(std::string_view(type).substr(0, type.find(';')));
  return equalFold(media, "application/x-www-form-urlencoded");
}

// The connection itself must come from this computer, whatever address the
// server listens on: headers alone can be written by any program.
bool loopbackPeer(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

// A page of another site (or of another port of this computer) that makes
// the browser fetch, embed or frame something here, rather than follow a
// link to the page: the browser says so in the Sec-Fetch-* headers, which
// no page can set.
bool askedByAnotherSite(const Request& req) {
  const std::string site = req.header("Sec-Fetch-Site");
  if (site != "cross-site" && site != "same-site") return false;
  const std::string dest = req.header("Sec-Fetch-Dest");
  bool followsLink = req.method == "GET" && req.path == "/" &&
                     req.header("Sec-Fetch-Mode") == "navigate" &&
                     (dest.empty() || dest == "document");
  return !followsLink;
}

}  // namespace

bool sameMachine(const Request& req) {
  if (!loopbackPeer(req.remoteAddr)) return false;
  if (askedByAnotherSite(req)) return false;
  const std::string hostText = req.header("Host");
  std::string_view host = headerHost(hostText);
  if (host != "127.0.0.1" && host != "localhost") return false;
  if (req.method == "GET") return true;
  std::string from = req.header("Origin");
  if (from.empty()) from = req.header("Referer");
  auto url = parseURL(from);
  return url && url->host == hostText;
}

const Route* routeFor(std::span<const Route> routes, const Request& req) {
  for (const Route& r : routes) {
    if (r.path == req.path &&
        (r.method == req.method || (r.method == "GET" && req.method == "HEAD"))) {
      return &r;
    }
  }
  return nullptr;
}

bool guard(std::span<const Route> routes, const Request& req, Response& res) {
  if (!sameMachine(req)) {
    res.status = 403;
    res.setContent(std::string(kRefused), "text/plain; charset=utf-8");
    return true;
  }
  res.set("Content-Security-Policy", std::string(kPagePolicy));
  res.set("Cache-Control", "no-store");
  if (routeFor(routes, req)) return false;

  std::string allow;
  for (const Route& r : routes) {
    if (r.path != req.path) continue;
    if (!allow.empty()) allow += ", ";
    allow += r.method;
    if (r.method == "GET") allow += ", HEAD";
  }
  if (allow.empty()) {
    res.status = 404;
    res.setContent("404 page not found\n", "text/plain; charset=utf-8");
  } else {
    res.status = 405;
    res.set("Allow", allow);
    res.setContent("Method Not Allowed\n", "text/plain; charset=utf-8");
  }
  return true;
}

void back(Response& res, std::string_view message) {
  res.status = 303;
  res.set("Location", "/?msg=" + formEscape(message));
}

std::string formValue(const Request& req, std::string_view name) {
  if (isURLEncodedForm(req)) {
    if (auto v = firstValue(parseQuery(req.body), name)) return *v;
  }
  return firstValue(parseQuery(req.query()), name).value_or("");
}

std::string queryValue(const Request& req, std::string_view name) {
  return firstValue(parseQuery(req.query()), name).value_or("");
}

}  // namespace ambrel
