/*
 * Runs the HTTP server on loopback ports and checks what its clients see, mostly through raw
 * sockets that can send broken, slow or half-finished requests. ServerTest starts a server with
 * short limits on a thread of its own; its handlers leave their traces in shared counters and in
 * the reason a stream ended, which the tests poll or wait for. Two derived fixtures change the
 * limits or wrap the handler before the server is built. The last tests build servers directly, to
 * check shutdown and the errors of listen.
 */
#include "web/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/http.h"
#include "testing/support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A raw connection to the server, for requests no HTTP client would send.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    // The timeout applies to each recv, not to a whole readAll, and keeps a test from hanging when
    // the server neither answers nor closes.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { close(); }
  // Asks for a small receive buffer, so that a client that stops reading
  // holds up the server's writes soon. Call before sending.
  void smallReceiveBuffer() {
    int size = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // Up to n bytes, waiting for the first.
  std::string readSome(size_t n) {
    // An empty result means a close, a reset or 10 s without a byte; callers can't tell these
    // apart.
    std::string buf(n, '\0');
    ssize_t got = ::recv(fd_, buf.data(), n, 0);
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buf;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor lets a test close early and the destructor close again without
    // closing a number that has been reused meanwhile.
    fd_ = -1;
  }
  bool send(std::string_view bytes) {
    // Without MSG_NOSIGNAL, sending to a connection the server has closed could raise SIGPIPE and
    // end the whole test program. With it the send fails, and the caller gets false.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // True when the server has closed the connection (or reset it) without
  // a byte more; false on bytes or when 10 s pass first.
  bool closedByServer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    // A recv of 0 is an orderly close, and errors such as ECONNRESET count as closed too. EAGAIN
    // or EWOULDBLOCK is only the receive timeout, with the connection still open.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Everything up to the server's close (or 10 s).
  std::string readAll() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }

 private:
  int fd_ = -1;
};

// A server on 127.0.0.1 with short limits and a handler that answers with
// the request's method, path and body, waits on "/wait" until its context
// ends, and throws on "/throw". The screen answers "/refuse" with 403.
// A fixture of its own may change the limits and the handler.
class ServerTest : public ::testing::Test {
 protected:
  using Adjust = std::function<void(HttpServer::Limits&, HttpHandler&)>;
  ServerTest() : ServerTest([](HttpServer::Limits&, HttpHandler&) {}) {}
  explicit ServerTest(const Adjust& adjust) {
    HttpServer::Limits limits;
    limits.idle = 2s;
    limits.request = 300ms;
    limits.headerBytes = 4096;
    limits.headerFields = 20;
    limits.bodyBytes = 64;
    limits.handlers = kHandlers;
    limits.queued = kQueued;
    limits.connections = 16;
    limits.write = 1s;
    limits.streamSendBuffer = 4096;
    HttpHandler h;
    h.screen = [](const Request& req, Response& res) {
      if (req.path != "/refuse") return false;
      res.status = 403;
      res.body = "no\n";
      return true;
    };
    // Runs on the server's tasks, several at once, while the test thread looks on; that is why the
    // counters it changes are atomic.
    h.handle = [this](const ContextPtr& ctx, const Request& req, Response& res) {
      if (req.path == "/throw") throw std::runtime_error("boom");
      if (req.path == "/stream") {
        res.set("Content-Type", "text/plain");
        res.stream = [this](const ContextPtr& ctx, BodyWriter& out) {
          const std::string piece(1024, 'x');
          Error err;
          // The context is checked first, so when it ends no further write is tried and err keeps
          // the success of the last one. After the loop err therefore tells the two endings apart:
          // ok means the context ended, anything else is the failed write.
          while (!ctx->done() && (err = out.write(piece)).ok()) {
            ++pieces_;
            // Holds the stream to about 1 KiB per millisecond at most, so 600 ms yields no more
            // than about 600 pieces.
            std::this_thread::sleep_for(1ms);
          }
          streamEnd_.set(err.ok() ? "the client left" : err.message());
        };
        return;
      }
      if (req.path == "/wait") {
        // Counts every "/wait" that has started and is not lowered when one ends. A total above
        // the number of threads therefore proves that later requests got a thread after earlier
        // ones left.
        ++waiting_;
        ctx->wait();
        cancelled_ = true;
      }
      // With an empty body the trailing space stays: "GET /a?x=1 " is 11 bytes and "HEAD /d " is
      // 8, the lengths expected further down.
      res.setContent(req.method + " " + req.target + " " + req.body, "text/plain");
    };
    // Comes after all the defaults, so that a derived fixture can override a single limit or wrap
    // h.handle, and before limits and h are handed to the server.
    adjust(limits, h);
    server_ = std::make_unique<HttpServer>(limits);
    // Must be done before the constructor returns: a test connects right away, perhaps before the
    // serving thread has got as far as serve.
    if (!server_->listen("127.0.0.1:0").ok()) std::abort();
    std::string addr = server_->address();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    // h is captured by value because it is a local of this constructor and the thread outlives it.
    // served_ is written by that thread, so read it only after the join in stop.
    serving_ = std::thread([this, h] { served_ = server_->serve(h); });
  }
  // The handlers use this object's counters and streamEnd_, so serving has to end before the
  // members are destroyed. Destroying a std::thread that is still joinable would also terminate
  // the program.
  ~ServerTest() override { stop(); }

  void stop() {
    // Lets a test call stop itself and the destructor call it again.
    if (!serving_.joinable()) return;
    server_->shutdown(500ms);  // short, like the limits above
    serving_.join();
  }

  Result<HttpResponse> get(const std::string& path, Clock::duration limit = 5s) {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    return HttpClient(limit).send(Context::background(), req);
  }

  // The tests that fill the server count on these: 6 running, 4 queued and one more make 11
  // connections, below the limit of 16, so a 503 comes from the full queue and not from the
  // connection limit.
  static constexpr int kHandlers = 6;
  static constexpr int kQueued = 4;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::thread serving_;
  Error served_;
  std::atomic<int> waiting_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<int> pieces_{0};
  // Why the stream of "/stream" ended, once it has.
  struct {
    std::mutex mu;
    std::condition_variable cv;
    std::string why;
    // w must not be empty, since wait takes an empty why to mean that the stream is still running.
    void set(std::string w) {
      std::lock_guard lock(mu);
      why = std::move(w);
      cv.notify_all();
    }
    std::string wait(Clock::duration limit) {
      std::unique_lock lock(mu);
      // The predicate covers a stream that ended before the wait began as well as spurious
      // wakeups. If limit passes first, wait returns "".
      cv.wait_for(lock, limit, [&] { return !why.empty(); });
      return why;
    }
  } streamEnd_;
};

TEST_F(ServerTest, AStreamedAnswerRunsPastTheLimitsUntilTheClientLeaves) {
  Raw c(port_);
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string got;
  // Longer than the request limit (300 ms): no limit but the write's applies.
  auto until = Clock::now() + 600ms;
  while (Clock::now() < until) {
    std::string part = c.readSome(65536);
    ASSERT_FALSE(part.empty());
    got += part;
  }
  auto headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  // Keeps the line end of the last header, so that a search for a header with its "\r\n" also
  // finds the last one.
  std::string head = got.substr(0, headEnd + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // The 4 is the blank line's "\r\n\r\n"; 10000 bytes of body are just under ten pieces of 1024.
  EXPECT_GT(got.size() - headEnd - 4, 10000u);
  c.close();
  // Either reason will do: the stream may see its context end first, or a write fail first.
  EXPECT_NE(streamEnd_.wait(10s), "");
}

TEST_F(ServerTest, AStreamedAnswerEndsWhenTheClientStopsReading) {
  Raw c(port_);
  c.smallReceiveBuffer();
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  // One successful read shows that the answer has begun, so what follows tests a stalled stream
  // and not one that never started.
  ASSERT_FALSE(c.readSome(100).empty());
  // No more reading: the buffers fill, then a write waits out its limit.
  std::string why = streamEnd_.wait(20s);
  EXPECT_TRUE(why.starts_with("the client stopped taking the stream")) << why;
  // The count is final here: the handler reports the reason only after its loop has ended.
  int pieces = pieces_;
  EXPECT_LT(pieces, 2000);  // kilobytes: the buffers held little
  // The server has closed its end: what is left ends, without a reset's wait.
  while (!c.readSome(65536).empty()) {
  }
}

TEST_F(ServerTest, AnswersRequestsOnKeptConnections) {
  // All four requests go out in one send, so the server has to find where each ends: at the blank
  // line, by Content-Length, or at the chunk of size 0. The last asks for a close, which lets
  // readAll return without waiting for the idle limit.
  Raw c(port_);
  ASSERT_TRUE(
      c.send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
             "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
             "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
             "2\r\nxy\r\n0\r\n\r\n"
             "HEAD /d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  std::string got = c.readAll();
  // The strings that span "\r\n\r\n" tie the body to the end of its own head. HEAD reports the 8
  // bytes its body would have had, while the check below makes sure they were not sent.
  for (const char* want :
       {"Content-Length: 11\r\n\r\nGET /a?x=1 ", "\r\n\r\nPOST /b abc", "\r\n\r\nPOST /c xy",
        "Content-Length: 8\r\nConnection: close\r\n\r\n"}) {
    EXPECT_NE(got.find(want), std::string::npos) << want << " in " << got;
  }
  EXPECT_EQ(got.find("HEAD /d"), std::string::npos);  // no body for HEAD
}

TEST_F(ServerTest, RequestsThatBreakALimitAreCutOff) {
  // The sizes lie past the fixture's limits: 5000 header bytes against 4096, and a body of 65
  // against 64, where the chunk size 41 is hexadecimal for 65. The NUL case needs the s suffix,
  // because a plain literal turned into a std::string would end at the NUL.
  struct Case {
    std::string name, bytes, wantStart;
  } cases[] = {
      {"too many header bytes", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'a'), "HTTP/1.1 431 "},
      {"too many header fields",
       "GET / HTTP/1.1\r\n" +
           [] {
             std::string h;
             // 30 fields exceed the limit of 20 but take only 180 bytes, so it is the number of
             // fields that is refused and not their size.
             for (int i = 0; i < 30; i++) h += "X: 1\r\n";
             return h;
           }(),
       "HTTP/1.1 431 "},
      {"body over the cap", "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked body over the cap",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'a'),
       "HTTP/1.1 413 "},
      {"broken request line", "GET\x01 / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"NUL in a header value", "GET / HTTP/1.1\r\nOrigin: a\0b\r\n\r\n"s, "HTTP/1.1 400 "},
      {"answered before its body", "POST /refuse HTTP/1.1\r\nContent-Length: 50\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\nConnection: close\r\n\r\nno\n"},
      {"headers too slow", "GET / HTTP/1.1\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh connection, since the server is expected to close it.
    Raw conn(port_);
    ASSERT_TRUE(conn.send(c.bytes));
    auto t0 = Clock::now();
    std::string got = conn.readAll();
    EXPECT_EQ(got.substr(0, c.wantStart.size()), c.wantStart) << got;
    EXPECT_LT(Clock::now() - t0, 5s);  // closed by the server, not by the read's own limit
  }
}

TEST_F(ServerTest, TheRequestLimitCountsFromTheFirstByte) {
  Raw c(port_);
  // Longer than the request limit of 300 ms: a limit counted from the connect would cut this
  // request off.
  std::this_thread::sleep_for(500ms);  // idle, within the idle limit
  ASSERT_TRUE(c.send("GET /late HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(c.readAll().find("GET /late"), std::string::npos);

  Raw slow(port_);
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
  bool cut = false;
  // Up to 20 lines at 50 ms make a full second, well past 300 ms, though no single pause comes
  // near it.
  for (int i = 0; i < 20 && !cut; i++) {  // each line is in time; the whole is not
    std::this_thread::sleep_for(50ms);
    // A send just after the server's close can still succeed, since the failure may show only on a
    // later one. That is why the check below also accepts an empty read.
    cut = !slow.send("X: 1\r\n");
  }
  std::string got = slow.readAll();
  EXPECT_TRUE(cut || got.empty()) << got;
}

TEST_F(ServerTest, ASlowHandlerHoldsUpNoOtherRequest) {
  std::vector<std::thread> slow;
  // Four waiting requests leave two of the six threads free for "/quick".
  for (int i = 0; i < 4; i++) slow.emplace_back([this] { (void)get("/wait", 10s); });
  while (waiting_ < 4) std::this_thread::sleep_for(10ms);
  auto res = get("/quick");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "GET /quick ");
  // Has to come before the joins: the clients are waiting for answers that their handlers give
  // only once their contexts end.
  stop();  // ends the waiting handlers through their contexts
  for (auto& t : slow) t.join();
  EXPECT_TRUE(cancelled_);
}

TEST_F(ServerTest, RequestsBeyondTheHandlerThreadsWaitForOne) {
  std::vector<std::unique_ptr<Raw>> clients;
  // Ten requests fill the six threads and the queue of four exactly, so none of them is refused.
  for (int i = 0; i < kHandlers + 4; i++) {
    clients.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(clients.back()->send("GET /wait HTTP/1.1\r\n\r\n"));
  }
  while (waiting_ < kHandlers) std::this_thread::sleep_for(10ms);
  // Gives a seventh handler time to show itself, if the limit did not hold.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waiting_, kHandlers) << "more handlers ran at once than there are threads";
  // As the first clients leave, their threads take the requests that wait.
  for (int i = 0; i < 4; i++) clients[i]->close();
  // Polls for up to 5 s. Each closed client ends its handler's context, which frees a thread for a
  // queued request, taking the count from 6 to 10.
  for (int i = 0; i < 500 && waiting_ < kHandlers + 4; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting_, kHandlers + 4);
}

TEST_F(ServerTest, RequestsBeyondTheQueueAreAnswered503AtOnce) {
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < kHandlers + kQueued; i++) {
    clients.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(clients.back()->send("GET /wait HTTP/1.1\r\n\r\n"));
  }
  while (waiting_ < kHandlers) std::this_thread::sleep_for(10ms);
  // The queued ones have surely been read by the time the next one is.
  std::this_thread::sleep_for(200ms);
  Raw late(port_);
  ASSERT_TRUE(late.send("GET /late HTTP/1.1\r\n\r\n"));
  std::string got = late.readAll();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  // Still 6, so the 503 was sent while the queued requests were waiting and without running a
  // handler for the late one.
  EXPECT_EQ(waiting_, kHandlers);
  // The queued requests still run as threads come free.
  for (int i = 0; i < kQueued; i++) clients[i]->close();
  for (int i = 0; i < 500 && waiting_ < kHandlers + kQueued; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting_, kHandlers + kQueued);
}

// Three connections at most, kept idle for long.
class FewConnectionsTest : public ServerTest {
 protected:
  // With both time limits at 60 s, far beyond the 10 s a Raw waits, a close seen in these tests
  // comes from the limit on connections, even for a half-sent request.
  FewConnectionsTest()
      : ServerTest([](HttpServer::Limits& limits, HttpHandler&) {
          limits.connections = 3;
          limits.idle = 60s;
          limits.request = 60s;
        }) {}
};

TEST_F(FewConnectionsTest, ANewConnectionClosesTheOldestWithoutARequestRunning) {
  // They connect in this order, which is also the order in which they should be closed: idle for
  // the fourth, kept for the fifth, halfSent for the sixth.
  Raw idle(port_), kept(port_), halfSent(port_);
  ASSERT_TRUE(kept.send("GET /a HTTP/1.1\r\n\r\n"));
  // Once the answer has been read, no request is running on kept, so it may be closed like an idle
  // connection.
  ASSERT_NE(kept.readSome(4096).find("GET /a"), std::string::npos);
  ASSERT_TRUE(halfSent.send("GET /b HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);  // all three are in

  Raw fourth(port_);
  ASSERT_TRUE(fourth.send("GET /c HTTP/1.1\r\n\r\n"));  // and kept
  EXPECT_NE(fourth.readSome(4096).find("GET /c"), std::string::npos);
  EXPECT_TRUE(idle.closedByServer());
  // The next one closes the one kept after its answer, then the half-sent.
  Raw fifth(port_);
  EXPECT_TRUE(kept.closedByServer());
  Raw sixth(port_);
  EXPECT_TRUE(halfSent.closedByServer());
  ASSERT_TRUE(sixth.send("GET /d HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(sixth.readAll().find("GET /d"), std::string::npos);
}

TEST_F(FewConnectionsTest, WithEveryConnectionBusyTheNewOneIsClosed) {
  std::vector<std::unique_ptr<Raw>> busy;
  for (int i = 0; i < 3; i++) {
    busy.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(busy.back()->send("GET /wait HTTP/1.1\r\n\r\n"));
  }
  while (waiting_ < 3) std::this_thread::sleep_for(10ms);
  // The server may close this one before or after the request is sent, so the result of send is
  // ignored, and closedByServer accepts a reset as well.
  Raw refused(port_);
  (void)refused.send("GET /late HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(refused.closedByServer());
  EXPECT_FALSE(cancelled_) << "a request in progress was cut";
}

// The handler asks for two headers on every answer; one thread, one queued.
class EveryAnswerTest : public ServerTest {
 protected:
  EveryAnswerTest()
      : ServerTest([](HttpServer::Limits& limits, HttpHandler& h) {
          limits.handlers = 1;
          limits.queued = 1;
          h.always = {{"X-Always", "yes"}, {"X-Too", "2"}};
          // Takes a copy of the fixture's handler before h.handle is replaced, so that the wrapper
          // calls the old one and not itself.
          auto handle = h.handle;
          h.handle = [handle](const ContextPtr& ctx, const Request& req, Response& res) {
            // Written in lower case on purpose: the header set for all must give way to the
            // answer's own whatever the case of its name.
            if (req.path == "/own") res.set("x-always", "its own");
            handle(ctx, req, res);
          };
        }) {}
};

TEST_F(EveryAnswerTest, CarriesTheHeadersSetForAll) {
  // The order matters: "no thread free" comes last because its two waiting requests hold the only
  // thread and the only place in the queue until the test ends.
  struct Case {
    std::string name, bytes, status, always;
  } cases[] = {
      {"handled", "GET /x HTTP/1.1\r\n\r\n", "200", "X-Always: yes"},
      {"its own value", "GET /own HTTP/1.1\r\n\r\n", "200", "x-always: its own"},
      {"refused by the screen", "GET /refuse HTTP/1.1\r\n\r\n", "403", "X-Always: yes"},
      {"too long", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", "431",
       "X-Always: yes"},
      {"broken", "GET\x01 / HTTP/1.1\r\n\r\n", "400", "X-Always: yes"},
      {"streamed", "GET /stream HTTP/1.1\r\n\r\n", "200", "X-Always: yes"},
      {"no thread free", "GET /x HTTP/1.1\r\n\r\n", "503", "X-Always: yes"},
  };
  std::vector<std::unique_ptr<Raw>> busy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "no thread free") {
      // One runs (once the stream above has ended), one waits in the queue.
      for (int i = 0; i < 2; i++) {
        // The second request is sent only once the first is running, so that one holds the thread
        // and the other the queue. Sent together, both could reach the queue before the thread
        // took one, and one would be refused.
        busy.push_back(std::make_unique<Raw>(port_));
        ASSERT_TRUE(busy.back()->send("GET /wait HTTP/1.1\r\n\r\n"));
        while (waiting_ < 1) std::this_thread::sleep_for(10ms);
      }
      // Time for the server to read and queue the second request, which leaves no trace in
      // waiting_.
      std::this_thread::sleep_for(200ms);
    }
    Raw conn(port_);
    ASSERT_TRUE(conn.send(c.bytes));
    std::string got;
    // Reads only as far as the end of the head: the streamed answer has no end, and a kept
    // connection would hold up a readAll.
    while (got.find("\r\n\r\n") == std::string::npos) {
      std::string part = conn.readSome(4096);
      if (part.empty()) break;
      got += part;
    }
    std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + c.status + " ")) << head;
    // The line ends on both sides make the whole header line match, not just a part of a longer
    // one.
    EXPECT_NE(head.find("\r\n" + c.always + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Too: 2\r\n"), std::string::npos) << head;
  }
}

TEST_F(ServerTest, AClientThatLeavesEndsItsRequestsContext) {
  Raw c(port_);
  ASSERT_TRUE(c.send("GET /wait HTTP/1.1\r\n\r\n"));
  while (waiting_ < 1) std::this_thread::sleep_for(10ms);
  c.close();
  // The server has to notice the close by itself, as nothing more is sent; this allows it up to 5
  // s.
  for (int i = 0; i < 500 && !cancelled_; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled_);
}

TEST_F(ServerTest, AThrowingHandlerGets500AndServingGoesOn) {
  auto res = get("/throw");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 500);
  // A second request shows that the exception ended neither the serving thread nor the server.
  res = get("/after");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
}

TEST(Server, ShutdownEndsEverythingWithinItsLimit) {
  // Taken before the server exists and compared after the inner block has destroyed it, so a
  // thread left behind by either shows up as a difference.
  const int before = threadCount();
  {
    // Uses the default limits, of which the shortest time is 10 s, so it is shutdown that ends
    // these connections and not a timeout.
    HttpServer server;
    ASSERT_TRUE(server.listen("127.0.0.1:0").ok());
    std::string addr = server.address();
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    std::atomic<bool> inHandler{false};
    HttpHandler h;
    h.screen = [](const Request&, Response&) { return false; };
    h.handle = [&](const ContextPtr& ctx, const Request&, Response&) {
      inHandler = true;
      ctx->wait();
    };
    Error served;
    std::thread serving([&] { served = server.serve(h); });
    // One connection of each kind: nothing sent, headers unfinished, and a handler running that
    // returns only when its context ends.
    Raw idle(port), halfSent(port), busy(port);
    ASSERT_TRUE(halfSent.send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\n\r\n"));
    while (!inHandler) std::this_thread::sleep_for(10ms);

    auto t0 = Clock::now();
    server.shutdown(1s);
    // The busy handler uses up the whole second before its context is cancelled; the other 500 ms
    // allow for the closing.
    EXPECT_LT(Clock::now() - t0, 1500ms);
    serving.join();
    EXPECT_TRUE(served.ok()) << served.message();
    EXPECT_EQ(idle.readAll(), "");
  }
  EXPECT_EQ(threadCount(), before);
}

TEST(Server, ListenReportsWhatIsWrongWithTheAddress) {
  // Holds its port for the whole test, so that the last case finds the address in use.
  HttpServer taken;
  ASSERT_TRUE(taken.listen("127.0.0.1:0").ok());
  struct Case {
    std::string address, error;
  } cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: the port must be a number from 0 to 65535"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: the port must be a number from 0 to 65535"},
      {"::1:80",
       "listen tcp ::1:80: too many colons in address (write an IPv6 address in "
       "brackets)"},
      {taken.address(), "listen tcp " + taken.address() + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    // A new server for each case, because listen may be called only once on each.
    HttpServer server;
    Error err = server.listen(c.address);
    EXPECT_EQ(err.message(), c.error);
  }
  HttpServer named;
  ASSERT_TRUE(named.listen("localhost:0").ok());
  // rfind from position 0 can match only at the start, so this checks the prefix; the port after
  // it is whichever was free.
  EXPECT_EQ(named.address().rfind("127.0.0.1:", 0), 0u) << named.address();
}

}  // namespace
}  // namespace ambrel
