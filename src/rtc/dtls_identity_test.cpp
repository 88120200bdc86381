/*
 * Checks the fingerprint format, the match between an identity and its own certificate, and the
 * sharing of the cached identity. The tests use real generated certificates, so they compare
 * relations between values and not fixed digests.
 */
#include "rtc/dtls_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace ambrel::rtc {
namespace {

TEST(DtlsIdentity, FingerprintsAreUpperCaseHexPairs) {
  const unsigned char md[] = {0xab, 0x01, 0x00, 0xff};
  EXPECT_EQ(hexFingerprint(md, sizeof md), "AB:01:00:FF");
  EXPECT_EQ(hexFingerprint(md, 0), "");
}

TEST(DtlsIdentity, ItsCertificateMatchesItsFingerprint) {
  auto id = NewDtlsIdentity();
  ASSERT_TRUE(id.ok()) << id.error().message();
  const std::string& fp = (*id)->fingerprint;
  // SHA-256 has 32 bytes: 64 hex digits and 31 colons make 95 characters.
  EXPECT_EQ(fp.size(), 32u * 3 - 1);
  // The context still owns this certificate, so it isn't freed here.
  X509* cert = SSL_CTX_get0_certificate((*id)->ctx.get());
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(certificateMatches(cert, "sha-256", fp));
  std::string lower = fp;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  EXPECT_TRUE(certificateMatches(cert, "sha-256", lower));
  EXPECT_FALSE(certificateMatches(cert, "sha-1", fp));
  EXPECT_FALSE(certificateMatches(cert, "md5", fp));
  EXPECT_FALSE(certificateMatches(nullptr, "sha-256", fp));
  std::string other = fp;
  // Picks a digit sure to differ from the first one, so the text stays a well-formed fingerprint.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(certificateMatches(cert, "sha-256", other));
}

TEST(DtlsIdentity, IsSharedWhileItIsFresh) {
  auto a = currentDtlsIdentity();
  auto b = currentDtlsIdentity();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  auto fresh = NewDtlsIdentity();
  ASSERT_TRUE(fresh.ok());
  // Each identity has a key of its own, so the fingerprints differ.
  EXPECT_NE((*fresh)->fingerprint, (*a)->fingerprint);
}

}  // namespace
}  // namespace ambrel::rtc
