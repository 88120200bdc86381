#include "platform/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// Holds answers back until the test lets them go.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Reply", "yes");
      res.set_header("X-Seen-Token", req.get_header_value("X-Token"));
      res.set_content(req.body, "application/octet-stream");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nothing here", "text/plain");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      gate_.wait();
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a server that has started listening.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    gate_.open();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  Gate gate_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HttpTest, SendsBodyAndHeadersAndReadsTheAnswer) {
  HttpClient client(5s);
  HttpRequest req;
  req.method = "POST";
  req.url = url("/echo");
  req.headers = {{"Content-Type", "application/json"}, {"X-Token", "abc"}};
  req.body = std::string("{\"a\":\"<&>\"}\0tail", 16);

  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->statusText, "201 Created");
  EXPECT_EQ(resp->body, req.body);
  EXPECT_EQ(resp->header("x-reply"), "yes");
  EXPECT_EQ(resp->header("X-Seen-Token"), "abc");
  EXPECT_EQ(resp->header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(resp->header("X-Absent"), "");
}

TEST_F(HttpTest, AnErrorStatusIsStillAnAnswer) {
  HttpClient client;
  auto resp = client.send(Context::background(), {"GET", url("/missing"), {}, ""});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->statusText, "404 Not Found");
  EXPECT_EQ(resp->body, "nothing here");
}

TEST_F(HttpTest, ClientLimitEndsASlowAnswer) {
  HttpClient client(300ms);
  auto resp = client.send(Context::background(), {"GET", url("/slow"), {}, ""});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "request timed out after 300 ms");

  HttpClient whole(1s);
  auto again = whole.send(Context::background(), {"GET", url("/slow"), {}, ""});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "request timed out after 1 second");
}

TEST_F(HttpTest, EndingTheContextStopsAWaitingRequest) {
  struct Case {
    const char* name;
    bool useDeadline;
    const Error& want;
  };
  const Case cases[] = {
      {"cancel", false, errCanceled},
      {"deadline", true, errDeadlineExceeded},
  };
  HttpClient client;  // no limit of its own: only the context ends it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx;
    CancelFn cancel;
    std::thread canceller;
    if (c.useDeadline) {
      std::tie(ctx, cancel) = Context::withTimeout(Context::background(), 200ms);
    } else {
      std::tie(ctx, cancel) = Context::withCancel(Context::background());
      canceller = std::thread([cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
      });
    }
    auto resp = client.send(ctx, {"GET", url("/slow"), {}, ""});
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().is(c.want)) << resp.error().message();
  }
}

TEST_F(HttpTest, AnEndedContextSendsNothing) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto resp = HttpClient().send(ctx, {"GET", url("/missing"), {}, ""});
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(errCanceled));
}

TEST(HttpClientTest, FailuresCarryLibcurlsDescription) {
  // A port that a server has just given up: nothing listens there any more.
  int port;
  {
    httplib::Server s;
    port = s.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread t([&] { s.listen_after_bind(); });
    while (!s.is_running()) std::this_thread::sleep_for(1ms);
    s.stop();
    t.join();
  }
  HttpClient client(5s);
  auto refused = client.send(Context::background(),
                             {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("127.0.0.1 port " + std::to_string(port)),
            std::string::npos)
      << refused.error().message();

  auto malformed = client.send(Context::background(), {"GET", "http://[nonsense/", {}, ""});
  ASSERT_FALSE(malformed.ok());
  EXPECT_FALSE(malformed.error().message().empty());
}

#ifndef _WIN32
// A listening socket whose accept queue is full: the kernel ignores further
// connection attempts, so a client stays in the middle of connecting.
TEST(HttpClientTest, EndingTheContextStopsAConnectAttempt) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }

  auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
  auto resp = HttpClient().send(
      ctx, {"GET", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, ""});
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(errDeadlineExceeded)) << resp.error().message();
  cancel();

  for (int fd : fillers) close(fd);
  close(lfd);
}
#endif

}  // namespace
}  // namespace ambrel
