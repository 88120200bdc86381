/*
 * Makes the certificate and DTLS context that sessions use, and compares certificates with SDP
 * fingerprints. NewDtlsIdentity() builds key, certificate, fingerprint and context together;
 * currentDtlsIdentity() keeps one result in a cache behind a mutex and replaces it by age. The
 * context accepts whatever certificate the peer shows, so the user of a session has to call
 * certificateMatches() after the handshake.
 */
#include "rtc/dtls_identity.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/mutex.h"
#include "base/strings.h"

namespace ambrel::rtc {

namespace {

// Names match only in this lower-case spelling; for others the null result makes
// certificateMatches() return false.
const EVP_MD* digestNamed(const std::string& sdpName) {
  if (sdpName == "sha-1") return EVP_sha1();
  if (sdpName == "sha-224") return EVP_sha224();
  if (sdpName == "sha-256") return EVP_sha256();
  if (sdpName == "sha-384") return EVP_sha384();
  if (sdpName == "sha-512") return EVP_sha512();
  return nullptr;
}

bool sameFingerprint(const std::string& a, const std::string& b) { return equalFold(a, b); }

}  // namespace

Error sessionRandomBytes(void* out, size_t n) {
  if (Error err = randomBytes(out, n); !err.ok()) {
    return Error("no random numbers for the media session: " + err.message());
  }
  return Error();
}

std::string hexFingerprint(const unsigned char* md, unsigned len) {
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    if (i) s += ':';
    s += fmt::format("{:02X}", md[i]);
  }
  return s;
}

bool certificateMatches(X509* cert, const std::string& hash, const std::string& fingerprint) {
  const EVP_MD* md = digestNamed(hash);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The order matters: a null certificate or digest never reaches X509_digest(), and digest is
  // read only once it has been filled.
  return cert && md && X509_digest(cert, md, digest, &len) == 1 &&
         sameFingerprint(hexFingerprint(digest, len), fingerprint);
}

Result<std::shared_ptr<DtlsIdentity>> NewDtlsIdentity() {
  auto id = std::make_shared<DtlsIdentity>();
  id->made = Clock::now();
  EvpPkeyHandle key(EVP_EC_gen("P-256"));
  X509Handle cert(X509_new());
  if (!key || !cert) return Error("can't make a media certificate: " + opensslError());
  uint32_t serial = 0;
  if (Error err = sessionRandomBytes(&serial, sizeof serial); !err.ok()) return err;
  // The field counts from zero, so 2 means an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  // The shift keeps the serial from going negative where long has 32 bits: 0xFFFFFFFF becomes
  // 0x7FFFFFFF.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), long(serial >> 1));
  // Starting a day back lets a peer whose clock is behind accept the dates. With 30 days ahead, an
  // identity at the end of its 7 days in the cache still has about 23 left.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ambrel"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // The signature covers the fields set above, so they must all be in place by now.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Error("can't sign the media certificate: " + opensslError());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The digest covers the signature too, so it can only be taken after signing.
  X509_digest(cert.get(), EVP_sha256(), md, &len);
  id->fingerprint = hexFingerprint(md, len);

  id->ctx.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* ctx = id->ctx.get();
  if (!ctx) return Error("can't set up DTLS: " + opensslError());
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  // The SRTP call returns 0 on success, unlike the two before it, which return 1.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80") != 0) {
    return Error("can't set up DTLS: " + opensslError());
  }
  // The peer's certificate is self-signed; it is checked against the
  // fingerprint of the answer once the handshake is done.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  return id;
}

namespace {

struct IdentityCache {
  Mutex mu;
  std::shared_ptr<DtlsIdentity> current GUARDED_BY(mu);
};

}  // namespace

Result<std::shared_ptr<DtlsIdentity>> currentDtlsIdentity() {
  static IdentityCache cache;
  // Held while a new identity is made, so threads that come at the same time wait and share it.
  // Sessions on the old one keep it alive through their own shared_ptr.
  MutexLock lock(cache.mu);
  if (!cache.current || Clock::now() - cache.current->made > kIdentityLifetime) {
    auto made = NewDtlsIdentity();
    if (!made.ok()) return made.error();
    cache.current = *made;
  }
  return cache.current;
}

}  // namespace ambrel::rtc
