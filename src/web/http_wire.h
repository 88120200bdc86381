// HTTP/1.1 on the wire for the settings server: reading a request into a
// Request through Beast's parser, and the bytes of an answer. Pure: no
// sockets, no threads; the connection in server.cpp feeds and writes them.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "web/server.h"

namespace ambrel {

// Reads one request into req, header values byte for byte, within limits:
// more than limits.headerFields fields fails with http::error::header_limit,
// a body (declared or read) over limits.bodyBytes with http::error::body_limit,
// request line and headers over limits.headerBytes with header_limit (each
// field counted as "Name: value\r\n", however many bytes it was sent in,
// so that no more than that is kept however the bytes arrive). req and
// limits must outlive the parser.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& req, const HttpServer::Limits& limits);
  // The request's HTTP version: 10 or 11 (11 until the request line is read).
  int version() const { return version_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view part, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view part, error_code& ec) override {
    return on_body_impl(part, ec);
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
  const HttpServer::Limits& limits_;
  int version_ = 11;
  // The request line and the fields so far, as "Name: value\r\n" each.
  std::size_t headerUsed_ = 0;
};

// The answer as bytes on the wire, head and body in one piece: the status
// line, res's headers less Content-Length and Connection, then the server's
// Content-Length and, when keepAlive is false, "Connection: close" (or, for
// an HTTP/1.0 request kept alive, "Connection: keep-alive"). head leaves
// the body out (the answer to HEAD).
std::string serializeResponse(const Response& res, bool head, bool keepAlive, int version);

// The head of a streamed answer: no length, and the connection ends with it.
std::string streamHead(const Response& res);

// An answer of the server's own, to a request it would not read: status
// with "<status> <reason>\n" as plain text.
Response plainAnswer(int status);

}  // namespace ambrel
