/*
 * Builds a signed token of three base64url parts joined by dots; accessToken passes header, claims
 * and signature alike through base64url.
 */
#include "testing/token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

namespace ambrel {

std::string base64url(std::string_view in) {
  // Four characters for every three bytes begun, and one more for the NUL that EVP_EncodeBlock
  // writes: 4 bytes need 9, of which 8 are kept and 6 remain without the padding.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string accessToken(const std::string& key, const std::string& secret,
                        const std::string& identity, const Json& grant,
                        std::chrono::seconds lifetime) {
  const int64_t now = std::time(nullptr);
  const Json claims = {{"iss", key},
                       {"sub", identity},
                       {"nbf", now - 60},
                       {"exp", now + lifetime.count()},
                       {"video", grant}};
  // Built once and used for both the signature and the result, since the signature holds only for
  // these exact bytes.
  const std::string signedPart =
      base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), mac, &macLen);
  return signedPart + "." + base64url(std::string_view(reinterpret_cast<char*>(mac), macLen));
}

}  // namespace ambrel
