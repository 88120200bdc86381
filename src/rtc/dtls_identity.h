// Our DTLS identity: a self-signed P-256 certificate in a DTLS context that
// offers SRTP_AES128_CM_SHA1_80 and asks the peer for its certificate, and
// the fingerprints that tie a certificate to the SDP that names it.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "rtc/handles.h"

namespace ambrel::rtc {

struct DtlsIdentity {
  SslCtxHandle ctx;         // for SSL_new
  std::string fingerprint;  // of our certificate: sha-256, "AB:CD:..."
  Clock::time_point made;
};

// How long an identity is used before a new one is made.
inline constexpr auto kIdentityLifetime = std::chrono::hours(24 * 7);

// A new identity.
Result<std::shared_ptr<DtlsIdentity>> NewDtlsIdentity();
// The identity every transport shares, made anew once it is
// kIdentityLifetime old. Any thread.
Result<std::shared_ptr<DtlsIdentity>> currentDtlsIdentity();

// A digest as SDP writes it: upper-case hex bytes joined by ':'.
std::string hexFingerprint(const unsigned char* md, unsigned len);
// Whether cert's digest under hash (an SDP name such as "sha-256") is
// fingerprint, in either case. False for a hash we don't know.
bool certificateMatches(X509* cert, const std::string& hash, const std::string& fingerprint);

// Fills out with n bytes from the random source (base/random.h), or says
// that it has none to give ("no random numbers for the media session: ...").
Error sessionRandomBytes(void* out, size_t n);

}  // namespace ambrel::rtc
