#include "rtc/ping.h"

#include <cstdint>

namespace ambrel::rtc {

int64_t pingRoundTrip(int64_t nowMillis, int64_t sentMillis) {
  if (sentMillis >= nowMillis) return 0;
  // The difference of two int64 values fits in uint64 once it is positive.
  uint64_t d = uint64_t(nowMillis) - uint64_t(sentMillis);
  return d > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(d);
}

}  // namespace ambrel::rtc
