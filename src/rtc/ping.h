// The signalling connection's keep-alive arithmetic.
#pragma once

#include <cstdint>

namespace ambrel::rtc {

// The round trip of a ping answered at nowMillis whose answer says it was
// sent at sentMillis (milliseconds since the Unix epoch, as the server echoes
// them back): 0 when that is not before now, and at most INT64_MAX, whatever
// the server sends.
int64_t pingRoundTrip(int64_t nowMillis, int64_t sentMillis);

}  // namespace ambrel::rtc
