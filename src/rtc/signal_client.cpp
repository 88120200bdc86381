/*
 * Keeps a WebSocket to the media server and exchanges protobuf signalling messages over it, on one
 * loop thread shared by the clients. connect leads through lookup, TCP connect and upgrade to
 * onHandshake, which starts the read loop and sends what was queued so far; each finished read or
 * write then starts the next. The public calls only post to the loop, so the state needs no lock.
 * Failure, close and leave lead to end(), which reports the reason once, and handlers that run
 * later see ended_ and return.
 */
#include "rtc/signal_client.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>

#include "app/version.h"
#include "base/asio_loop.h"
#include "base/loop_thread.h"
#include "base/strings.h"
#include "base/token.h"
#include "base/url.h"
#include "platform/os_error.h"
#include "rtc/ping.h"

namespace ambrel::rtc {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Wall-clock time, for the timestamps in pings only; the timeouts use the steady clock, which does
// not jump when the system time is set.
int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The signalling thread: a handler that throws is logged and the loop goes
// on (LoopThread). Stopped at exit.
struct SignalLoop {
  AsioLoop asio;
  LoopThread thread{"signalling", asio};  // stopped before asio goes
};

// Pending handlers hold a shared_ptr to the object, so while a read is outstanding, dropping the
// caller's pointer does not end the connection; leave or close does. It must be owned by a
// shared_ptr before connect or a public call runs, as these use shared_from_this.
class Client : public SignalClient, public std::enable_shared_from_this<Client> {
 public:
  Client(std::string url, std::string token, Events events)
      : url_(std::move(url)), token_(std::move(token)), events_(std::move(events)) {}

  void connect(const std::string& target, Clock::duration limit) {
    auto addr = parseServerAddress(url_);
    if (!addr.ok()) return end(addr.error());
    addr_ = *addr;
    ws_.set_option(
        websocket::stream_base::decorator([token = token_](websocket::request_type& req) {
          req.set(beast::http::field::authorization, "Bearer " + token);
          req.set(beast::http::field::user_agent, fmt::format("{}/{}", kProduct, kVersion));
        }));
    // This deadline stays in force from the TCP connect through the upgrade, until onHandshake
    // lifts it.
    beast::get_lowest_layer(ws_).expires_after(limit);
    auto self = shared_from_this();
    auto onConnect = [this, self, target](const beast::error_code& ec) {
      if (ended_) return;
      if (ec) return connectFailed(ec);
      ws_.async_handshake(response_, addr_.host + ":" + addr_.port, target,
                          [this, self](const beast::error_code& ec) { onHandshake(ec); });
    };
    boost::system::error_code bad;
    auto ip = net::ip::make_address(addr_.host, bad);
    // A literal IP address skips the lookup. Both paths finish in onConnect; the other one wraps
    // it because a connect over a list of hosts also reports the endpoint chosen.
    if (!bad) {
      tcp::endpoint ep(ip, uint16_t(std::stoi(addr_.port)));
      beast::get_lowest_layer(ws_).async_connect(ep, onConnect);
      return;
    }
    resolver_.async_resolve(
        addr_.host, addr_.port,
        [this, self, onConnect](const beast::error_code& ec, tcp::resolver::results_type hosts) {
          if (ended_) return;
          if (ec) return connectFailed(ec);
          beast::get_lowest_layer(ws_).async_connect(
              hosts,
              [onConnect](const beast::error_code& ec, const tcp::endpoint&) { onConnect(ec); });
        });
  }

  void send(livekit::SignalRequest req) override {
    // Posting keeps the caller's order. A message sent before the WebSocket is up waits in
    // outbox_; one sent after the end is dropped by queue().
    net::post(ws_.get_executor(), [self = shared_from_this(), req = std::move(req)] {
      self->queue(req.SerializeAsString());
    });
  }

  void leave(Error why, std::chrono::milliseconds wait) override {
    net::post(ws_.get_executor(),
              [self = shared_from_this(), why, wait] { self->startLeave(why, wait); });
  }

  void close(Error why) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), why] { self->end(why); });
  }

 private:
  static std::string words(const beast::error_code& ec) {
    return ec == beast::error::timeout ? "timed out" : osErrorText(std::error_code(ec));
  }

  void connectFailed(const beast::error_code& ec) {
    end(Error(fmt::format("can't reach the media server at {}: {}", url_, words(ec))));
  }

  // The server's refusal of the upgrade: its status and text, without our token.
  std::string refusedText() {
    // async_handshake has filled response_ with the server's reply. When the body is empty, the
    // reason phrase stands in for it. The redaction runs over the finished text, as the body could
    // repeat the token.
    unsigned status = response_.result_int();
    std::string body(trimEnd(response_.body()));
    if (body.empty()) body = std::string(response_.reason());
    return redactToken(fmt::format("the media server refused the join: {} {}", status, body),
                       token_);
  }

  void onHandshake(const beast::error_code& ec) {
    if (ended_) return;
    // Here an HTTP reply did arrive, so its status and body say more than the error code.
    if (ec == websocket::error::upgrade_declined) return end(Error(refusedText()));
    if (ec) {
      return end(Error(redactToken(
          fmt::format("the media server at {} did not accept the connection: {}", url_, words(ec)),
          token_)));
    }
    open_ = true;
    // Without this, the connect deadline would still be running and would cut off the open
    // session.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 500ms;  // bounds our closing handshake
    // Silence is judged by the signalling pings in schedulePing, so the WebSocket layer's own idle
    // timer and pings stay off.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.binary(true);
    readNext();
    // Sends what was queued before the socket was up: queue() starts no write until open_ is set.
    writeNext();
  }

  void readNext() {
    ws_.async_read(readBuf_, [this, self = shared_from_this()](const beast::error_code& ec,
                                                               size_t) {
      if (ended_) return;
      if (ec) {
        // During a leave, a failing read is the expected finish, the server closing the socket, so
        // the reason given for leaving is reported and not the read error.
        if (leaving_) return end(leaveWhy_);
        if (!joined_) {
          return end(Error(fmt::format(
              "the media server at {} closed the connection before the join completed: {}", url_,
              words(ec))));
        }
        return end(Error(fmt::format("lost the connection to the media server: {}", words(ec))));
      }
      livekit::SignalResponse msg;
      auto data = readBuf_.cdata();
      bool parsed = msg.ParseFromArray(data.data(), int(data.size()));
      // async_read appends to the buffer, so without this the next parse would start at the old
      // bytes. A message that does not parse is dropped and reading goes on.
      readBuf_.consume(readBuf_.size());
      if (parsed) onMessage(msg);
      if (!ended_) readNext();
    });
  }

  // Pongs are used up here, as is a repeated join; what breaks out of the switch goes on to the
  // caller. The callback runs on the loop thread and holds up the reads, writes and pings of every
  // client while it runs.
  void onMessage(const livekit::SignalResponse& msg) {
    using R = livekit::SignalResponse;
    switch (msg.message_case()) {
      case R::kJoin: {
        if (joined_) return;
        joined_ = true;
        const auto& j = msg.join();
        // Zero or negative values from the server leave the defaults of 5 and 15 seconds.
        if (j.ping_interval() > 0) pingInterval_ = std::chrono::seconds(j.ping_interval());
        if (j.ping_timeout() > 0) pingTimeout_ = std::chrono::seconds(j.ping_timeout());
        // Counts the join as a sign of life; otherwise the first tick would measure from the
        // clock's epoch and could give up at once.
        lastPong_ = Clock::now();
        schedulePing();
        break;
      }
      case R::kPongResp:
        lastPong_ = Clock::now();
        rttMillis_ = pingRoundTrip(unixMillis(), msg.pong_resp().last_ping_timestamp());
        return;
      case R::kPong:
        lastPong_ = Clock::now();
        return;
      case R::kLeave:
        // After our own leave this is the server's acknowledgement: keep
        // reading until it closes the socket (or the wait runs out).
        if (leaving_) return;
        break;
      default:
        break;
    }
    if (events_.message) events_.message(msg);
  }

  void queue(std::string bytes) {
    if (ended_) return;
    outbox_.push_back(std::move(bytes));
    // Beast allows one write at a time. If one is running, its handler finds the new entry by
    // itself.
    if (open_ && !writing_) writeNext();
  }

  void writeNext() {
    if (outbox_.empty() || ended_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The buffer points into the front string. Pushing to the back of a deque does not move that
    // string, and it is popped only once the write has finished.
    ws_.async_write(net::buffer(outbox_.front()), [this, self = shared_from_this()](
                                                      const beast::error_code& ec, size_t) {
      // Must come before pop_front, because end() has already emptied the outbox.
      if (ended_) return;
      outbox_.pop_front();
      if (ec) {
        if (leaving_) return end(leaveWhy_);
        return end(Error(fmt::format("lost the connection to the media server: {}", words(ec))));
      }
      writeNext();
    });
  }

  void schedulePing() {
    pingTimer_.expires_after(pingInterval_);
    pingTimer_.async_wait([this, self = shared_from_this()](const beast::error_code& ec) {
      if (ec || ended_ || leaving_) return;
      // Checked before each ping. With the defaults, a server silent since the join is given up at
      // about the third tick, 15 seconds in. The leave then gets just 500 ms, as an answer is
      // unlikely.
      if (Clock::now() - lastPong_ > pingTimeout_) {
        return startLeave(Error("the media server stopped answering"), 500ms);
      }
      livekit::SignalRequest req;
      req.mutable_ping_req()->set_timestamp(unixMillis());
      req.mutable_ping_req()->set_rtt(rttMillis_);
      queue(req.SerializeAsString());
      schedulePing();
    });
  }

  void startLeave(const Error& why, std::chrono::milliseconds wait) {
    if (ended_ || leaving_) return;
    // Before the WebSocket is up there is nothing to send a leave over.
    if (!open_) return end(why);
    leaving_ = true;
    leaveWhy_ = why;
    pingTimer_.cancel();
    livekit::SignalRequest req;
    req.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
    // The leave lines up behind messages already queued, and wait covers sending those too. After
    // that, whichever comes first ends the connection: the server closing it or the timer.
    queue(req.SerializeAsString());
    leaveTimer_.expires_after(wait);
    leaveTimer_.async_wait([this, self = shared_from_this()](const beast::error_code& ec) {
      // An error here means that end() cancelled the timer.
      if (!ec) end(leaveWhy_);
    });
  }

  void end(const Error& why) {
    if (ended_) return;
    // Set before the cancelling and closing below, whose handlers still run with an error and must
    // find it set.
    ended_ = true;
    pingTimer_.cancel();
    leaveTimer_.cancel();
    resolver_.cancel();
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }
    outbox_.clear();
    // Both callbacks are let go before the call, so whatever they captured is released, even a
    // pointer back to this client, and nothing is delivered after ended.
    auto ended = std::move(events_.ended);
    events_ = {};
    if (ended) ended(why);
  }

  const std::string url_;
  const std::string token_;
  Events events_;
  ServerAddress addr_;

  // Loop thread only.
  tcp::resolver resolver_{signalLoop()};
  websocket::stream<beast::tcp_stream> ws_{signalLoop()};
  websocket::response_type response_;
  beast::flat_buffer readBuf_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool open_ = false;     // the WebSocket is up
  bool joined_ = false;   // the server's join message arrived
  bool leaving_ = false;  // our leave was sent
  bool ended_ = false;
  Error leaveWhy_;
  net::steady_timer pingTimer_{signalLoop()};
  net::steady_timer leaveTimer_{signalLoop()};
  std::chrono::seconds pingInterval_{5}, pingTimeout_{15};
  Clock::time_point lastPong_;
  int64_t rttMillis_ = 0;
};

}  // namespace

// The first call starts the thread, and later calls return the same loop.
net::io_context& signalLoop() {
  static SignalLoop loop;
  return loop.asio.io();
}

std::shared_ptr<SignalClient> SignalClient::NewSignalClient(const std::string& url, const std::string& token,
                                                  const std::string& target, Events events,
                                                  Clock::duration limit) {
  auto c = std::make_shared<Client>(url, token, std::move(events));
  net::post(signalLoop(), [c, url, target, limit] {
    // A throw left to the loop would only be logged, and the caller would never hear that the
    // connection failed. Through close() it arrives as an ordinary end.
    try {
      c->connect(target, limit);
    } catch (const std::exception& e) {
      // Such as no descriptor left for the socket.
      c->close(Error(fmt::format("can't reach the media server at {}: {}", url, e.what())));
    }
  });
  return c;
}

}  // namespace ambrel::rtc
