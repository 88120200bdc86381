#include "web/guard.h"

#include <cctype>
#include <cstdlib>

#include "web/url.h"

namespace ambrel {

namespace {

// An answer given before the body was read: the client must not send its
// next request on this connection, whose unread body would come first.
void closeIfBodyUnread(const httplib::Request& req, httplib::Response& res) {
  std::string length = req.get_header_value("Content-Length");
  if (req.has_header("Transfer-Encoding") || std::strtoull(length.c_str(), nullptr, 10) > 0) {
    res.set_header("Connection", "close");
  }
}

std::string_view rawQuery(const httplib::Request& req) {
  std::string_view target = req.target;
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

bool isURLEncodedForm(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  std::string_view media = trimSpace(std::string_view(type).substr(0, type.find(';')));
  std::string lower;
  for (char c : media) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/x-www-form-urlencoded";
}

// The connection itself must come from this computer, whatever address the
// server listens on: headers alone can be written by any program.
bool loopbackPeer(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

}  // namespace

bool sameMachine(const httplib::Request& req) {
  if (!loopbackPeer(req.remote_addr)) return false;
  const std::string hostText = req.get_header_value("Host");
  std::string_view host = headerHost(hostText);
  if (host != "127.0.0.1" && host != "localhost") return false;
  if (req.method == "GET") return true;
  std::string from = req.get_header_value("Origin");
  if (from.empty()) from = req.get_header_value("Referer");
  auto url = parseURL(from);
  return url && url->host == hostText;
}

httplib::Server::HandlerResponse guard(std::span<const Route> routes, const httplib::Request& req,
                                       httplib::Response& res) {
  using HandlerResponse = httplib::Server::HandlerResponse;
  if (!sameMachine(req)) {
    res.status = 403;
    res.set_content(std::string(kRefused), "text/plain; charset=utf-8");
    closeIfBodyUnread(req, res);
    return HandlerResponse::Handled;
  }
  res.set_header("Content-Security-Policy", std::string(kPagePolicy));
  res.set_header("Cache-Control", "no-store");

  std::string allow;
  for (const Route& r : routes) {
    if (r.path != req.path) continue;
    if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
      return HandlerResponse::Unhandled;
    }
    if (!allow.empty()) allow += ", ";
    allow += r.method;
    if (r.method == "GET") allow += ", HEAD";
  }
  if (allow.empty()) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  } else {
    res.status = 405;
    res.set_header("Allow", allow);
    res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
  }
  closeIfBodyUnread(req, res);
  return HandlerResponse::Handled;
}

void back(httplib::Response& res, std::string_view message) {
  res.status = 303;
  res.set_header("Location", "/?msg=" + queryEscape(message));
}

std::string formValue(const httplib::Request& req, std::string_view name) {
  if (isURLEncodedForm(req)) {
    if (auto v = firstValue(parseQuery(req.body), name)) return *v;
  }
  if (auto v = firstValue(parseQuery(rawQuery(req)), name)) return *v;
  const std::string key(name);
  if (req.has_file(key)) return req.get_file_value(key).content;
  return "";
}

std::string queryValue(const httplib::Request& req, std::string_view name) {
  return firstValue(parseQuery(rawQuery(req)), name).value_or("");
}

}  // namespace ambrel
