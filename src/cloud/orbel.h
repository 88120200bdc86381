// The client for the two Orbel calls: pairing and the heartbeat. Both are a
// JSON POST to the Orbel address; the answers are read leniently (member
// names in any letter case, unknown members ignored, null as absent).
//
// Orbel keeps no state: Pair and Heartbeat may run at the same time, from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/http.h"
#include "records/orbel_wire.h"

namespace ambrel {

// Orbel's answer 401: the token (or pairing) is no longer known there.
// Recognise it with is(); its message is "not paired".
extern const Error errNotPaired;

// Wire forms. The encoders give members in their fixed order; the decoders
// fill out from a JSON value and fail, with a message for the user, on the
// first member of the wrong type (a "danteChannel" that is not an integer),
// or a pairing token that is not validToken. A "danteChannel" outside 1 to
// kMaxDanteChannel decodes: the publisher fails that feed alone.
Json reportJSON(const Report& r);
Json pairRequestJSON(const std::string& code, const Config& settings, const Report& r);
Error decodeJSON(const Json& j, Paired& out);
Error decodeJSON(const Json& j, Plan& out);

struct Orbel {
  // The HTTP client to use. When absent each request gets a fresh client
  // that allows 20 seconds for the whole exchange.
  std::shared_ptr<const HttpClient> Client;

  // POSTs body as compact JSON to address (with "Authorization: Bearer
  // token" unless token is empty) and decodes the answer into answer.
  // Fails with the HTTP client's error when no answer arrives; with
  // errNotPaired on 401; with the decoder's error when a status below 300
  // doesn't carry a JSON answer; otherwise, for 300 and up, with the
  // answer's "error" text or "Orbel said <status>".
  template <typename Answer>
  Error post(const ContextPtr& ctx, const std::string& address, const std::string& token,
             const Json& body, Answer& answer) const {
    return post(ctx, address, token, body,
                [&answer](const Json& j) { return decodeJSON(j, answer); });
  }
  Error post(const ContextPtr& ctx, const std::string& address, const std::string& token,
             const Json& body, const std::function<Error(const Json&)>& decode) const;

  // Registers this computer with the church whose pairing code this is.
  // base is the Orbel address (trailing "/" allowed). The answer's texts
  // (possibly empty) on success.
  Result<Paired> Pair(const ContextPtr& ctx, const std::string& base, const std::string& code,
                      const Config& settings, const Report& report) const;

  // Reports this bridge's state; returns the feeds that should be live now.
  Result<std::vector<FeedPlan>> Heartbeat(const ContextPtr& ctx, const std::string& base,
                                          const std::string& token, const Report& report) const;
};

// base without trailing "/", then "/account/api/comms/bridge/" and call.
std::string orbelCallURL(const std::string& base, const std::string& call);

}  // namespace ambrel
