// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::fuzz {

// Cuts the fuzzer's bytes into texts at NUL bytes: the first n pieces, the
// missing ones empty.
inline std::vector<std::string> pieces(const uint8_t* data, size_t size, size_t n) {
  std::vector<std::string> out(n);
  size_t k = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && k + 1 < n) {
      ++k;
      continue;
    }
    out[k] += char(data[i]);
  }
  return out;
}

// Stops the run with a message when a property does not hold.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

}  // namespace ambrel::fuzz
