// The program's one source of random bytes: OpenSSL's generator, which the
// operating system seeds. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace ambrel {

// Fills out with n bytes of cryptographic quality, or fails with OpenSSL's
// words (out may then hold anything). Callers add what the bytes were for.
Error randomBytes(void* out, size_t n);

// Test only: the next n calls of randomBytes fail with "none for this test".
void TEST_failRandomBytes(int n);

// The text of OpenSSL's oldest queued error, which it then forgets;
// "unknown error" when none is queued.
std::string opensslError();

}  // namespace ambrel
