// The addresses a user types and the Host, Origin and Referer headers a
// browser sends: the URL code of the settings server.
#include <algorithm>

#include "base/url.h"
#include "fuzz.h"
#include "web/guard.h"

using namespace ambrel;

namespace {

// The host and port of an Origin or Referer read plainly: after "scheme://"
// and any "user@", up to the first "/", "?" or "#".
std::string_view authorityOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return url;
}

// The guard with any Host, Origin, Referer and method: a request it lets
// through names this computer, and a form action's Origin (or Referer)
// names the very Host it was sent to, byte for byte.
void guardCase(const std::vector<std::string>& p) {
  Request req;
  req.method = p[2].empty() ? "POST" : p[2];
  req.remoteAddr = "127.0.0.1";
  req.headers = {{"Host", p[3]}};
  if (!p[4].empty()) req.headers.push_back({"Origin", p[4]});
  if (!p[5].empty()) req.headers.push_back({"Referer", p[5]});
  if (!sameMachine(req)) return;
  std::string_view host = std::string_view(p[3]).substr(0, p[3].rfind(':'));
  fuzz::check(
      host == "127.0.0.1" || host == "localhost" || p[3] == "127.0.0.1" || p[3] == "localhost",
      "the Host names this computer");
  if (req.method == "GET") return;
  const std::string& from = p[4].empty() ? p[5] : p[4];
  fuzz::check(authorityOf(from) == p[3], "the Origin names the Host byte for byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::pieces(data, size, 6);
  guardCase(p);
  bool printable = std::all_of(p[0].begin(), p[0].end(),
                               [](char c) { return c > 0x20 && c < 0x7f && c != '%'; });
  if (auto typed = parseOrbelAddress(p[0]); typed && printable) {
    // A normalised address is a fixed point. (A host with spaces or escapes
    // in it is stored decoded and then fails when Orbel is called.)
    auto again = parseOrbelAddress(*typed);
    fuzz::check(again && *again == *typed, "parseOrbelAddress is idempotent");
  }
  if (auto url = parseURL(p[0])) (void)hostWithoutPort(url->host);
  (void)headerHost(p[0]);
  for (const auto& [k, v] : parseQuery(p[1])) (void)formEscape(k + v);
  // What formEscape writes reads back as what it was given.
  auto q = parseQuery("k=" + formEscape(p[1]));
  fuzz::check(q.size() == 1 && q[0].second == p[1], "formEscape round trip");
  return 0;
}
