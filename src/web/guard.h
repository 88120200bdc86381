// The access guard of the settings server and the small pieces every
// handler shares: the redirect that ends a form action and reading form
// fields. All are stateless and safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "web/server.h"

namespace ambrel {

// The answer to a refused request (status 403).
inline constexpr std::string_view kRefused = "Only this computer can change the comms bridge.\n";
// The headers set on every answer that passes the guard.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; connect-src 'self'; media-src 'self'; "
    "style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'";

// The headers on every answer of the settings server, refusals and the
// server's own answers included: no page of another site may take an answer
// in as a script, style, image or sound, whatever its type says.
inline const HeaderList kEveryAnswer = {{"X-Content-Type-Options", "nosniff"},
                                        {"Cross-Origin-Resource-Policy", "same-origin"}};

// True when req comes from a browser on this computer asking for this
// computer's own page: the connection comes from a loopback address, the
// Host header names 127.0.0.1 or localhost (any port), a request other
// than GET carries an Origin (or, without one, a Referer) whose host and
// port equal the Host header byte for byte, as both were sent, and the
// browser does not say (Sec-Fetch-Site) that a page of another site, even
// another port of this computer, asks for it. Such a page may only open
// the settings page itself by a link: a GET of "/" that is a top-level
// navigation (Sec-Fetch-Mode "navigate", Sec-Fetch-Dest "document" or
// none). Without Sec-Fetch-* headers (an older browser, another program)
// the rest of the test decides alone.
bool sameMachine(const Request& req);

// One route of the server: a method and an exact path. A GET route also
// answers HEAD.
struct Route {
  std::string_view method;
  std::string_view path;
};

// Runs before any routing, on the headers alone. A request that fails
// sameMachine gets 403 and kRefused, nothing else. Otherwise the
// Content-Security-Policy and Cache-Control headers are set, and a path
// outside routes gets 404, a path of routes asked with another method 405.
// Returns true when it has answered; false lets a request that matches a
// route go on to it.
bool guard(std::span<const Route> routes, const Request& req, Response& res);

// The route of routes that req asks for (a GET route for HEAD too), or
// nullptr.
const Route* routeFor(std::span<const Route> routes, const Request& req);

// Ends a form action: 303 See Other to "/?msg=" and message as a query
// component, without a body.
void back(Response& res, std::string_view message);

// The first value of the form field name: from a URL-encoded body first,
// then from the query of the address; "" when the form has none.
std::string formValue(const Request& req, std::string_view name);

// The first value of name in the query of the request's address, or "".
std::string queryValue(const Request& req, std::string_view name);

}  // namespace ambrel
