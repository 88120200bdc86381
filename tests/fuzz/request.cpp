// The settings server's request reader (RequestParser) on any bytes, cut into
// pieces as a connection may deliver them. The first byte says how many of
// the bytes after it give the pieces' lengths (0 to 7, used in turn); the
// rest is what the client sends. The reader runs as the server runs it:
// headers first, with the server's own limits, then the body.
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <optional>

#include "fuzz.h"
#include "web/http_wire.h"

using namespace ambrel;
namespace http = boost::beast::http;

namespace {

struct Outcome {
  bool done = false;
  Request req;
  int version = 0;
};

// Feeds input to a reader in pieces of the given lengths (one piece when
// lengths is empty) and then the end of the stream, and checks what a
// finished request holds.
Outcome read(std::string_view input, const std::vector<size_t>& lengths,
             const HttpServer::Limits& limits) {
  Outcome out;
  RequestParser parser(out.req, limits);
  std::string buf;  // received and not yet taken, as the connection's buffer
  size_t sent = 0, piece = 0;
  bool ended = false, headerRead = false, bodyRead = false;
  auto more = [&] {
    if (sent == input.size()) return false;
    size_t n = lengths.empty() ? input.size() : lengths[piece++ % lengths.size()];
    n = std::min(n, input.size() - sent);
    buf.append(input.substr(sent, n));
    sent += n;
    return true;
  };
  boost::system::error_code ec;
  while (!parser.is_done()) {
    size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
    buf.erase(0, used);
    if (!headerRead && parser.is_header_done()) {
      headerRead = true;
      // What is kept of the header, written out plainly, is within the limit.
      size_t kept = out.req.method.size() + out.req.target.size() + 12 + 2;
      for (const auto& [name, value] : out.req.headers) kept += name.size() + value.size() + 4;
      fuzz::check(kept <= limits.headerBytes, "request line and headers within the limit");
    }
    if (ec == http::error::need_more || (!ec && used == 0)) {
      if (more()) continue;
      // The end of the stream, as Beast's reads give it to the parser.
      if (ended || !parser.got_some()) return out;
      ended = true;
      parser.put_eof(ec);
      if (ec) return out;
      continue;
    }
    if (ec) return out;
    if (headerRead && !bodyRead) {
      // As the server does: a declared body over the limit is refused
      // unread, any other is read in full.
      auto length = parser.content_length();
      if (length && *length > limits.bodyBytes) return out;
      parser.eager(true);
      bodyRead = true;
    }
  }
  out.done = true;
  out.version = parser.version();

  const Request& req = out.req;
  fuzz::check(!req.method.empty(), "a finished request has a method");
  fuzz::check(req.target.compare(0, req.path.size(), req.path) == 0 &&
                  (req.path.size() == req.target.size() || req.target[req.path.size()] == '?'),
              "the path is the target up to '?'");
  fuzz::check(out.version == 10 || out.version == 11, "the version is 1.0 or 1.1");
  fuzz::check(req.headers.size() <= limits.headerFields, "no more fields than the limit");
  fuzz::check(req.body.size() <= limits.bodyBytes, "no larger body than the limit");
  if (!parser.chunked()) {
    auto length = parser.content_length();
    fuzz::check(req.body.size() == (length ? *length : 0), "the body is Content-Length long");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const HttpServer::Limits limits;  // the server's own
  std::vector<size_t> lengths;
  size_t at = 0;
  if (size > 0) {
    size_t count = data[0] % 8;
    at = 1;
    for (; lengths.size() < count && at < size; ++at) lengths.push_back(size_t(data[at]) + 1);
  }
  std::string_view input(reinterpret_cast<const char*>(data) + at, size - at);

  Outcome cut = read(input, lengths, limits);
  Outcome whole = read(input, {}, limits);
  // How the bytes were cut changes nothing in a request read both ways.
  if (cut.done && whole.done) {
    fuzz::check(cut.req.method == whole.req.method && cut.req.target == whole.req.target &&
                    cut.req.headers == whole.req.headers && cut.req.body == whole.req.body &&
                    cut.version == whole.version,
                "a request reads the same in pieces as in one");
  }
  return 0;
}
