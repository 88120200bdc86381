// Access tokens for a LiveKit server, as Orbel would sign them (tests only).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/json.h"

namespace ambrel {

// Base64url without padding, as in a JSON web token.
std::string base64url(std::string_view in);

// An HS256 JSON web token for the server holding key and secret: identity as
// its subject and grant as its video grant, valid from a minute ago until
// lifetime from now (already expired when lifetime is negative).
std::string accessToken(const std::string& key, const std::string& secret,
                        const std::string& identity, const Json& grant,
                        std::chrono::seconds lifetime = std::chrono::hours(1));

}  // namespace ambrel
