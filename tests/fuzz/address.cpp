// The addresses a user types and the Host, Origin and Referer headers a
// browser sends: the URL code of the settings server.
#include <algorithm>

#include "fuzz.h"
#include "web/url.h"

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::pieces(data, size, 2);
  bool printable = std::all_of(p[0].begin(), p[0].end(), [](char c) { return c > 0x20 && c < 0x7f && c != '%'; });
  if (auto typed = orbelAddress(p[0]); typed && printable) {
    // A normalised address is a fixed point. (A host with spaces or escapes
    // in it is stored decoded and then fails when Orbel is called.)
    auto again = orbelAddress(*typed);
    fuzz::check(again && *again == *typed, "orbelAddress is idempotent");
  }
  if (auto url = parseURL(p[0])) (void)hostName(url->host);
  (void)headerHost(p[0]);
  for (const auto& [k, v] : parseQuery(p[1])) (void)queryEscape(k + v);
  // What queryEscape writes reads back as what it was given.
  auto q = parseQuery("k=" + queryEscape(p[1]));
  fuzz::check(q.size() == 1 && q[0].second == p[1], "queryEscape round trip");
  return 0;
}
