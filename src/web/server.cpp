#include "web/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <list>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/task_group.h"
#include "base/worker_pool.h"
#include "platform/listen.h"
#include "platform/os_error.h"
#include "web/http_wire.h"

namespace ambrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

template <class Headers>
const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return &v;
  }
  return nullptr;
}

// After an answer that left part of a request unread, the connection is
// drained for at most this long (and this much) before it is closed, so that
// the client reads the answer instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 << 10;

std::string endpointText(const tcp::endpoint& ep) {
  std::string ip = ep.address().to_string();
  if (ep.address().is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(ep.port());
}

class Conn;

}  // namespace

struct HttpServer::State {
  explicit State(Limits l) : limits(l) {}

  void accept();
  void beginShutdown();
  void closeAll();

  const Limits limits;
  HttpHandler handler;  // set by serve before the first connection
  std::string address;  // set by listen

  // Room for a new connection, closing an old one if need be; false when
  // every open connection is busy with a request.
  bool makeRoom();

  // Touched on the loop thread only.
  std::list<Conn*> conns;  // the open ones, oldest first
  bool stopping = false;
  Error failure;  // what ended serving early
  std::chrono::milliseconds acceptDelay{0};
  std::array<char, 16384> discard{};  // what lingering connections drain goes here

  Mutex mu;
  CondVar cv;                        // open or served changed
  int open GUARDED_BY(mu) = 0;       // connections not yet destroyed
  bool serving GUARDED_BY(mu) = false;
  bool served GUARDED_BY(mu) = false;  // serve has returned
  bool stopAsked GUARDED_BY(mu) = false;

  std::pair<ContextPtr, CancelFn> root = Context::withCancel(Context::background());
  WorkerPool workers{"settings server", {.most = limits.handlers, .queued = limits.queued}};

  // The loop and what lives on it go first, so that connections still queued
  // in it find the members above when they are destroyed.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
};

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(HttpServer::State& s, tcp::socket sock)
      : s_(s), stream_(std::move(sock)), buf_(s.limits.headerBytes + s.limits.bodyBytes + 65536) {
    error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec).address().to_string();
    stream_.socket().set_option(tcp::no_delay(true), ec);
    listed_ = s_.conns.insert(s_.conns.end(), this);
    MutexLock lock(s_.mu);
    ++s_.open;
  }
  ~Conn() {
    if (cancel_) cancel_();
    unlist();
    MutexLock lock(s_.mu);
    --s_.open;
    s_.cv.notifyAll();
  }

  void start() { readFirst(); }
  bool idle() const { return phase_ == Phase::Idle; }
  // Waiting for a request or still reading one: nothing runs for it.
  bool unbusy() const { return phase_ == Phase::Idle || phase_ == Phase::Reading; }

  // Closes the connection and cancels a handler still running for it.
  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    unlist();
    if (cancel_) cancel_();
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  enum class Phase { Idle, Reading, Handling, Writing, Closing, Closed };

  // Leaves the list of open connections (once).
  void unlist() {
    if (listed_ == s_.conns.end()) return;
    s_.conns.erase(listed_);
    listed_ = s_.conns.end();
  }

  // Sets the headers that every answer carries, where res has not.
  void setAlways(Response& res) const {
    for (const auto& [name, value] : s_.handler.always) {
      if (!findHeader(res.headers, name)) res.headers.emplace_back(name, value);
    }
  }

  // Waits, up to the idle limit, for the first byte of the next request.
  void readFirst() {
    if (phase_ == Phase::Closed) return;
    if (s_.stopping) return close();
    if (buf_.size() > 0) return readHeader();
    phase_ = Phase::Idle;
    buf_.shrink_to_fit();
    stream_.expires_after(s_.limits.idle);
    stream_.async_read_some(buf_.prepare(4096),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->buf_.commit(n);
                              if (ec || self->phase_ == Phase::Closed) return self->close();
                              self->readHeader();
                            });
  }

  // Reads the request line and headers; the request's time starts now.
  void readHeader() {
    phase_ = Phase::Reading;
    req_ = Request{};
    req_.remoteAddr = peer_;
    res_ = Response{};
    parser_.emplace(req_, s_.limits);
    stream_.expires_after(s_.limits.request);
    http::async_read_header(
        stream_, buf_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec) return failed(ec);
    bool answered = false;
    try {
      answered = s_.handler.screen(req_, res_);
    } catch (const std::exception& e) {
      logf("settings server: {} {}: {}", req_.method, req_.path, e.what());
      return refuse(500);
    }
    if (answered) return respond(parser_->is_done() && parser_->keep_alive());
    auto length = parser_->content_length();
    if (length && *length > s_.limits.bodyBytes) return refuse(413);
    if (parser_->is_done()) return dispatch();
    if (parser_->version() >= 11 && equalFold(req_.header("Expect"), "100-continue")) {
      static const std::string goOn = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(goOn),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (ec || self->phase_ == Phase::Closed) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (self->phase_ == Phase::Closed) return;
                       if (ec) return self->failed(ec);
                       self->dispatch();
                     });
  }

  // A request that could not be read: a broken or oversized one is told so,
  // one that timed out or whose client left is just closed.
  void failed(error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse(431);
    if (ec == http::error::body_limit) return refuse(413);
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return close();
    if (ec.category() == make_error_code(http::error::bad_value).category()) return refuse(400);
    close();
  }

  // Hands the request to its own task and watches the connection meanwhile;
  // with every handler busy and the queue full, answers 503 at once.
  void dispatch() {
    phase_ = Phase::Handling;
    auto [ctx, cancel] = Context::withCancel(s_.root.first);
    ctx_ = ctx;
    cancel_ = cancel;
    handlerDone_ = false;
    // The task posts its end to this loop, so it is seen only after the
    // watch below has begun.
    bool taken = s_.workers.run([self = shared_from_this()]() mutable {
      const std::string name =
          fmt::format("settings server: {} {}", self->req_.method, self->req_.path);
      Error err = runTask(name, [&] { self->s_.handler.handle(self->ctx_, self->req_, self->res_); });
      if (!err.ok()) self->res_ = plainAnswer(500);
      if (err.ok() && self->res_.stream && self->req_.method != "HEAD") {
        self->streamed_ = true;
        runTask(name, [&] { self->streamBody(); });
      }
      self->res_.stream = nullptr;  // what it holds goes now, not with the connection
      auto& ioc = self->s_.ioc;
      asio::post(ioc, [self = std::move(self)] { self->handled(); });
    });
    if (!taken) {
      cancel_();
      return refuse(503);
    }
    stream_.expires_never();
    watchPeer();
  }

  // While the handler runs: a client that closes its end ends the request's
  // context. Bytes it sends meanwhile (its next request) are kept.
  void watchPeer() {
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->watching_ = false;
      if (self->handlerDone_) return self->finish();
      if (ec || self->phase_ == Phase::Closed) return;
      auto& sock = self->stream_.socket();
      error_code aec;
      std::size_t n = sock.available(aec);
      if (aec || n == 0) return self->cancel_();                  // end of stream or reset: gone
      if (self->buf_.max_size() - self->buf_.size() < n) return;  // no room to keep watching
      std::size_t got = sock.read_some(self->buf_.prepare(n), aec);
      self->buf_.commit(got);
      if (aec) return self->cancel_();
      self->watchPeer();
    });
  }

  void handled() {
    handlerDone_ = true;
    if (watching_) {
      error_code ec;
      stream_.socket().cancel(ec);  // the watch's completion goes on with finish
      return;
    }
    finish();
  }

  void finish() {
    if (cancel_) cancel_();
    if (streamed_) return close();
    respond(parser_->keep_alive());
  }

  // One write of a streamed answer, waited for by the request's task.
  struct PieceWait {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
    error_code ec GUARDED_BY(mu);
    std::string bytes;   // touched on the loop only
  };

  // Sends the streamed answer's head, then its body as the stream writes
  // it; on the request's task.
  void streamBody() {
    class Writer final : public BodyWriter {
     public:
      explicit Writer(Conn& c) : c_(c) {}
      Error write(std::string bytes) override { return c_.writePiece(std::move(bytes)); }

     private:
      Conn& c_;
    } writer(*this);
    setAlways(res_);
    if (!writePiece(streamHead(res_)).ok()) return;
    res_.stream(ctx_, writer);
  }

  Error writePiece(std::string bytes) {
    if (ctx_->done()) return ctx_->err();
    auto wait = std::make_shared<PieceWait>();
    wait->bytes = std::move(bytes);
    asio::post(s_.ioc, [self = shared_from_this(), wait] { self->sendPiece(wait); });
    Context::Callback wake = ctx_->onDone([wait] {
      MutexLock lock(wait->mu);
      wait->cv.notifyAll();
    });
    MutexLock lock(wait->mu);
    while (!wait->done && !ctx_->done()) wait->cv.wait(lock);
    if (!wait->done) return ctx_->err();
    if (wait->ec) return Error("the client stopped taking the stream: " + wait->ec.message());
    return {};
  }

  // On the loop: writes one piece within the write limit.
  void sendPiece(const std::shared_ptr<PieceWait>& wait) {
    auto complete = [wait](error_code ec) {
      MutexLock lock(wait->mu);
      wait->done = true;
      wait->ec = ec;
      wait->cv.notifyAll();
    };
    if (phase_ == Phase::Closed) return complete(asio::error::not_connected);
    if (!streamStarted_) {
      streamStarted_ = true;
      error_code ec;
      stream_.socket().set_option(asio::socket_base::send_buffer_size(s_.limits.streamSendBuffer),
                                  ec);
    }
    stream_.expires_after(s_.limits.write);
    asio::async_write(stream_, asio::buffer(wait->bytes),
                      [self = shared_from_this(), complete](error_code ec, std::size_t) {
                        complete(ec);  // before close() ends the request's context
                        if (ec) return self->close();
                        if (self->phase_ != Phase::Closed) self->stream_.expires_never();
                      });
  }

  void refuse(int status) {
    res_ = plainAnswer(status);
    respond(false);
  }

  void respond(bool keepAlive) {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Writing;
    keepAlive = keepAlive && !s_.stopping;
    bool unread = !parser_ || !parser_->is_done();
    setAlways(res_);
    out_ = serializeResponse(res_, req_.method == "HEAD", keepAlive, parser_ ? parser_->version() : 11);
    stream_.expires_after(s_.limits.write);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this(), keepAlive, unread](error_code ec, std::size_t) {
                        self->out_ = std::string();
                        if (ec || self->phase_ == Phase::Closed) return self->close();
                        if (keepAlive) return self->readFirst();
                        if (unread) return self->linger();
                        self->close();
                      });
  }

  // Closes after an answer given before the request was read to its end:
  // the rest is drained for a moment, never kept.
  void linger() {
    phase_ = Phase::Closing;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLinger);
    drain(0);
  }

  void drain(std::size_t drained) {
    stream_.async_read_some(asio::buffer(s_.discard),
                            [self = shared_from_this(), drained](error_code ec, std::size_t n) {
                              if (ec || drained + n > kLingerBytes || self->phase_ == Phase::Closed)
                                return self->close();
                              self->drain(drained + n);
                            });
  }

  HttpServer::State& s_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::string peer_;
  Phase phase_ = Phase::Idle;
  std::list<Conn*>::iterator listed_;  // in s_.conns, or its end once closed

  Request req_;  // while Handling, only the handler's task touches req_ and res_
  Response res_;
  std::optional<RequestParser> parser_;
  std::string out_;  // the answer being written
  ContextPtr ctx_;
  CancelFn cancel_;
  bool watching_ = false;
  bool handlerDone_ = false;
  std::atomic<bool> streamed_ = false;  // set by the request's task before handled()
  bool streamStarted_ = false;          // on the loop: the stream's socket is set up
};

}  // namespace

void HttpServer::State::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket sock) {
    if (stopping) return;
    if (!ec) {
      acceptDelay = std::chrono::milliseconds(0);
      if (makeRoom()) {
        std::make_shared<Conn>(*this, std::move(sock))->start();
      } else {
        error_code ignored;
        sock.close(ignored);
      }
      return accept();
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        ec == asio::error::invalid_argument || ec == asio::error::not_socket) {
      failure = Error("accept tcp " + address + ": " + osErrorText(std::error_code(ec)));
      return closeAll();
    }
    // Out of descriptors or memory, or a connection that died in the queue:
    // try again soon, a little later each time.
    acceptDelay =
        std::clamp(acceptDelay * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    acceptRetry.expires_after(acceptDelay);
    acceptRetry.async_wait([this](error_code ec) {
      if (!ec) accept();
    });
  });
}

// Past the limit, the connection closed is the oldest that waits for a
// request or is still sending one, rather than the new one refused: someone
// holding the limit's worth of connections open (idle, or trickling their
// headers) would otherwise lock the page out for as long as he likes,
// single-instance probe included. This way he only ever holds what nobody
// uses, a browser that finds its idle connection closed just opens another,
// and the newest connection, the likeliest to be the person at the page,
// gets in. Requests being handled or answered are never cut; when every
// connection has one, the new connection is the one closed.
bool HttpServer::State::makeRoom() {
  if (conns.size() < limits.connections) return true;
  for (Conn* c : conns) {
    if (c->unbusy()) {
      c->close();
      return true;
    }
  }
  return false;
}

void HttpServer::State::beginShutdown() {
  stopping = true;
  error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  std::vector<Conn*> idle;
  for (Conn* c : conns) {
    if (c->idle()) idle.push_back(c);
  }
  for (Conn* c : idle) c->close();
}

void HttpServer::State::closeAll() {
  stopping = true;
  root.second();
  error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  std::vector<Conn*> all(conns.begin(), conns.end());
  for (Conn* c : all) c->close();
}

// ---------------------------------------------------------------------------

std::string Request::header(std::string_view name) const {
  const std::string* v = findHeader(headers, name);
  return v ? *v : std::string();
}

std::string_view Request::query() const {
  std::string_view t = target;
  std::size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

void Response::set(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (equalFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  const std::string* v = findHeader(headers, name);
  return v ? *v : std::string();
}

void Response::setContent(std::string content, std::string type) {
  body = std::move(content);
  set("Content-Type", std::move(type));
}

HttpServer::HttpServer(Limits limits) : state_(std::make_shared<State>(limits)) {}

HttpServer::~HttpServer() {
  shutdown(Clock::duration::zero());
}

Error HttpServer::listen(const std::string& address) {
  State& s = *state_;
  auto fail = [&](const std::string& why) {
    error_code ec;
    s.acceptor.close(ec);
    return Error("listen tcp " + address + ": " + why);
  };
  auto sock = listenTCP(address);
  if (!sock.ok()) return fail(sock.error().message());
  error_code ec;
  s.acceptor.assign(sock->ipv6 ? tcp::v6() : tcp::v4(),
                    static_cast<tcp::acceptor::native_handle_type>(sock->handle), ec);
  if (ec) {
    closeSocket(sock->handle);
    return fail(osErrorText(std::error_code(ec)));
  }
  auto local = s.acceptor.local_endpoint(ec);
  if (ec) return fail(osErrorText(std::error_code(ec)));
  s.address = endpointText(local);
  return {};
}

std::string HttpServer::address() const {
  return state_->address;
}

Error HttpServer::serve(HttpHandler handler) {
  std::shared_ptr<State> s = state_;
  {
    MutexLock lock(s->mu);
    if (s->stopAsked || s->serving || !s->acceptor.is_open()) {
      s->served = true;
      s->cv.notifyAll();
      return s->stopAsked ? Error() : Error("serve: the server is not listening");
    }
    s->serving = true;
  }
  s->handler = std::move(handler);
  asio::post(s->ioc, [s] { s->accept(); });
  keepRunning("settings server", [&] { s->ioc.run(); });
  // Handlers still running have had their contexts cancelled; wait for them,
  // then let what they queued find its connection closed.
  s->root.second();
  s->workers.join();
  s->ioc.restart();
  keepRunning("settings server", [&] { s->ioc.poll(); });
  Error failure = s->failure;
  MutexLock lock(s->mu);
  s->served = true;
  s->cv.notifyAll();
  return failure;
}

void HttpServer::shutdown(Clock::duration limit) {
  std::shared_ptr<State> s = state_;
  const auto start = Clock::now();
  {
    MutexLock lock(s->mu);
    if (!s->serving || s->stopAsked) {
      s->stopAsked = true;
      if (s->serving) {
        while (!s->served && s->cv.waitUntil(lock, start + limit)) {
        }
      }
      return;
    }
    s->stopAsked = true;
  }
  asio::post(s->ioc, [s] { s->beginShutdown(); });
  {
    MutexLock lock(s->mu);
    while (s->open != 0 && !s->served && s->cv.waitUntil(lock, start + limit * 3 / 4)) {
    }
  }
  asio::post(s->ioc, [s] { s->closeAll(); });
  MutexLock lock(s->mu);
  while (!s->served && s->cv.waitUntil(lock, start + limit)) {
  }
}

}  // namespace ambrel
