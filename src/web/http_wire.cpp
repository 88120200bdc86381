#include "web/http_wire.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "base/http_status.h"
#include "base/strings.h"

namespace ambrel {

namespace http = boost::beast::http;

RequestParser::RequestParser(Request& req, const HttpServer::Limits& limits)
    : req_(req), limits_(limits) {
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.headerBytes, UINT32_MAX)));
  body_limit(boost::none);  // checked here, after the screen has looked at the headers
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target,
                                    int version, error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  req_.path = req_.target.substr(0, req_.target.find('?'));
  version_ = version;
  // Beast applies its limit afresh to what is left after the request line
  // and after each whole field it has taken in one read: it gets what the
  // line left, and on_field_impl keeps count of the whole.
  headerUsed_ = method.size() + 1 + target.size() + sizeof(" HTTP/1.1\r\n") - 1;
  std::size_t left = limits_.headerBytes > headerUsed_ ? limits_.headerBytes - headerUsed_ : 0;
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(left, UINT32_MAX)));
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value,
                                  error_code& ec) {
  headerUsed_ += name.size() + value.size() + sizeof(": \r\n") - 1;
  if (req_.headers.size() >= limits_.headerFields || headerUsed_ + 2 > limits_.headerBytes) {
    ec = http::error::header_limit;
    return;
  }
  req_.headers.emplace_back(std::string(name.data(), name.size()),
                            std::string(value.data(), value.size()));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& ec) {
  if (length && *length > limits_.bodyBytes) ec = http::error::body_limit;
}

std::size_t RequestParser::on_body_impl(string_view part, error_code& ec) {
  if (req_.body.size() + part.size() > limits_.bodyBytes) {
    ec = http::error::body_limit;
    return 0;
  }
  req_.body.append(part.data(), part.size());
  return part.size();
}

namespace {

// The status line and res's own headers, less the two the server sets.
std::string statusAndHeaders(const Response& res) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reasonFor(res.status));
  for (const auto& [name, value] : res.headers) {
    if (equalFold(name, "Content-Length") || equalFold(name, "Connection")) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  return out;
}

}  // namespace

std::string serializeResponse(const Response& res, bool head, bool keepAlive, int version) {
  std::string out = statusAndHeaders(res);
  out += fmt::format("Content-Length: {}\r\n", res.body.size());
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head) out += res.body;
  return out;
}

std::string streamHead(const Response& res) {
  return statusAndHeaders(res) + "Connection: close\r\n\r\n";
}

Response plainAnswer(int status) {
  Response res;
  res.status = status;
  res.setContent(fmt::format("{} {}\n", status, reasonFor(status)), "text/plain; charset=utf-8");
  return res;
}

}  // namespace ambrel
