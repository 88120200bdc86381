/*
 * Fills a buffer from RAND_bytes and turns a failure into an Error with OpenSSL's text, unless the
 * test counter makes the call fail first.
 */
#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace ambrel {

namespace {
std::atomic<int> failRandomForTest{0};
}  // namespace

void TEST_failRandomBytes(int n) { failRandomForTest = n; }

std::string opensslError() {
  unsigned long e = ERR_get_error();
  // Drops the remaining entries too, so that a later failure isn't reported with an old one's
  // text.
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Error randomBytes(void* out, size_t n) {
  if (failRandomForTest > 0) {
    failRandomForTest--;
    return Error("none for this test");
  }
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // RAND_bytes takes its count as an int, so a larger n needs several calls.
    const size_t chunk = std::min<size_t>(n, INT_MAX);
    if (RAND_bytes(p, static_cast<int>(chunk)) != 1) return Error(opensslError());
    p += chunk;
    n -= chunk;
  }
  return Error();
}

}  // namespace ambrel
