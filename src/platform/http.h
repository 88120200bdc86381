// A small HTTP client (libcurl underneath).
//
// One call sends one request and reads the whole answer into memory. Every
// call runs under a context: when the context ends the transfer stops within
// a fraction of a second, whether it is connecting, sending or waiting for
// the server. No proxy is ever used, whatever the environment says (a proxy
// would also take requests to this computer's own addresses). Redirects are
// followed only when a request asks for it; TLS checks follow libcurl's
// defaults.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ambrel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent as given, in this order
  std::string body;     // sent when not empty
  // Redirects to follow, at most; 0 answers with the redirect itself. They
  // may lead to https addresses, and to http ones only from an http start.
  int maxRedirects = 0;
};

struct HttpResponse {
  int status = 0;
  // The status code and its reason phrase, such as "404 Not Found". When the
  // server sent no phrase (always so over HTTP/2) the usual one is filled in.
  std::string statusText;
  HttpHeaders headers;  // of the final answer, names as the server wrote them
  std::string body;

  // The first value of the named header (any letter case); "" when absent.
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  // limit bounds each whole exchange: connecting, sending and reading the
  // answer to its end. Zero means no limit of the client's own.
  explicit HttpClient(Clock::duration limit = Clock::duration::zero());

  // Sends req and returns the answer, whatever its status. Fails when no
  // complete answer arrives:
  //  - ctx ended first: ctx->err() itself ("context canceled" or "context
  //    deadline exceeded"), so callers can tell it apart with is();
  //  - the client's limit passed: "request timed out after N seconds";
  //  - anything else (bad address, name lookup, refused, TLS, broken
  //    connection): libcurl's description of the failure.
  // Safe to call from any thread, also on one client at the same time.
  Result<HttpResponse> send(const ContextPtr& ctx, const HttpRequest& req) const;

 private:
  const Clock::duration limit_;
};

}  // namespace ambrel
