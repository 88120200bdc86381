// The access guard of the settings server and the small pieces every
// handler shares: the redirect that ends a form action and reading form
// fields. All are stateless and safe on any of the server's threads.
#pragma once

#include <httplib.h>

#include <span>
#include <string>
#include <string_view>

namespace ambrel {

// The answer to a refused request (status 403).
inline constexpr std::string_view kRefused = "Only this computer can change the comms bridge.\n";
// The headers set on every answer that passes the guard.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'";

// True when req comes from a browser on this computer asking for this
// computer's own page: the connection comes from a loopback address, the Host header names 127.0.0.1 or localhost (any
// port), and a request other than GET carries an Origin (or, without one, a
// Referer) whose host and port equal the Host header byte for byte.
bool sameMachine(const httplib::Request& req);

// One route of the server: a method and an exact path. A GET route also
// answers HEAD.
struct Route {
  std::string_view method;
  std::string_view path;
};

// Runs before any routing (a pre-routing handler). A request that fails
// sameMachine gets 403 and kRefused, nothing else. Otherwise the
// Content-Security-Policy and Cache-Control headers are set, and a path
// outside routes gets 404, a path of routes asked with another method 405;
// only a request that matches a route goes on (Unhandled).
httplib::Server::HandlerResponse guard(std::span<const Route> routes, const httplib::Request& req,
                                       httplib::Response& res);

// Ends a form action: 303 See Other to "/?msg=" and message as a query
// component, without a body.
void back(httplib::Response& res, std::string_view message);

// The first value of the form field name: from a URL-encoded body first,
// then from the query of the address, then from a multipart body; "" when
// the form has none.
std::string formValue(const httplib::Request& req, std::string_view name);

// The first value of name in the query of the request's address, or "".
std::string queryValue(const httplib::Request& req, std::string_view name);

}  // namespace ambrel
