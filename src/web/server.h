// The HTTP/1.1 server of the settings address.
//
// One thread runs every connection (reading, writing, timers) without ever
// blocking; each request that gets past the first look runs on a task of its
// own, so a slow one (a pairing waits up to 30 s) holds up nobody else, on a
// limited number of threads (Limits::handlers) behind a limited queue
// (Limits::queued). A connection is given a limited time and size for each
// request, a request that is answered before its body was read closes its
// connection rather than read that body, and only Limits::connections are
// kept open at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ambrel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived: method, target and header values are the
// bytes sent, neither decoded nor cut.
struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // the path with its query, as sent
  std::string path;        // target up to "?"
  HeaderList headers;      // in the order sent; names as written
  std::string body;        // empty until the body has been read
  std::string remoteAddr;  // the peer's IP address, such as "127.0.0.1" or "::1"

  // The value of the first header called name (any letter case), or "".
  std::string header(std::string_view name) const;
  // The query of target (after "?"), or "".
  std::string_view query() const;
};

// Writes the body of a streamed answer (Response::stream) piece by piece.
class BodyWriter {
 public:
  // Sends bytes and returns once the connection has taken them; an error
  // when it is closed or has not taken them within Limits::write (the
  // client stopped reading), after which the stream should end.
  virtual Error write(std::string bytes) = 0;

 protected:
  ~BodyWriter() = default;
};

// The answer to a request. The server adds Content-Length and, when it
// closes the connection afterwards, "Connection: close".
struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Set for an answer without an end known in advance (a live stream):
  // the head goes out without Content-Length and with "Connection: close",
  // then stream runs on the request's task, writing the body until it
  // returns; then the connection is closed. body is not sent. No time
  // limit applies to it, save Limits::write on each write. ctx ends when
  // the client goes away or the server shuts down.
  std::function<void(const ContextPtr& ctx, BodyWriter& out)> stream;

  // Sets name to value, replacing an earlier value of the same name.
  void set(std::string_view name, std::string value);
  // The value of the header name, or "".
  std::string header(std::string_view name) const;
  // Sets the body and its Content-Type.
  void setContent(std::string content, std::string type);
};

// What the server does with each request.
struct HttpHandler {
  // Runs on the server's thread once the headers are in, before any body is
  // read: it must not block. Returns true when it has answered res; then no
  // body is read and a connection with one still to come is closed.
  std::function<bool(const Request&, Response&)> screen;
  // Runs on a task of its own once the body is in; may block. ctx ends when
  // the client goes away or the server is shut down.
  std::function<void(const ContextPtr& ctx, const Request&, Response&)> handle;
  // Set on every answer, the server's own (400, 413, 431, 500, 503) and
  // streamed ones included, unless the answer sets the header itself.
  HeaderList always;
};

class HttpServer {
 public:
  // The limits put on every connection.
  struct Limits {
    // A connection that sends nothing for this long between requests is closed.
    std::chrono::milliseconds idle = std::chrono::seconds(60);
    // A request's headers and body must be in within this time of its first
    // byte, or its connection is closed.
    std::chrono::milliseconds request = std::chrono::seconds(10);
    // Writing an answer, or one piece of a streamed one, may take this long.
    std::chrono::milliseconds write = std::chrono::seconds(10);
    // The socket send buffer asked for a streamed answer, so that a client
    // that stops reading is noticed soon rather than after megabytes.
    int streamSendBuffer = 16 << 10;
    // Request line and headers; past it the answer is 431.
    std::size_t headerBytes = 16 << 10;
    std::size_t headerFields = 1000;
    std::size_t bodyBytes = 8 << 10;  // a form
    // Requests handled at once, each on a thread of its own; the ones
    // beyond wait for a thread to be free, up to queued of them. A request
    // past those is answered 503 at once.
    std::size_t handlers = 16;
    std::size_t queued = 64;
    // Connections open at once. A new one past it closes the oldest that
    // has no request being handled or answered, or is itself closed when
    // every one has.
    std::size_t connections = 128;
  };

  explicit HttpServer(Limits limits);
  HttpServer() : HttpServer(Limits{}) {}
  // Shuts down (as shutdown with no wait) if still serving.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Claims address ("host:port"; an empty host means every address, port 0
  // any free port) for this server alone. The error reads "listen tcp " +
  // address + ": " and why: a missing or bad port, a host name that can't
  // be looked up, or the system's reason for refusing the address. Call
  // once, before serve.
  Error listen(const std::string& address);
  // The address really bound, "127.0.0.1:4457" (IPv6 in brackets); "" before listen.
  std::string address() const;

  // Serves the claimed address with handler until shutdown, on the calling
  // thread. Returns no error after shutdown, or the error that ended serving
  // (the listening socket broke). Every task it started has ended when it
  // returns. Call once.
  Error serve(HttpHandler handler);

  // Stops accepting connections, closes the idle ones and lets requests in
  // progress finish; whatever is still open after about limit is closed and
  // its handlers' contexts cancelled. Returns when serve has returned or, at
  // the latest, after limit. Any thread; later calls only wait.
  void shutdown(Clock::duration limit);

  struct State;  // the insides, kept in server.cpp

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ambrel
