/*
 * Runs HttpClient::send against a live server on a loopback port, and against raw sockets or a
 * forked child for states that such a server can't produce. The fixture registers its handlers,
 * binds, then serves from a thread of its own; the handlers use the fixture's port to build
 * redirects and its gate to hold back one answer. Tests that end a request early leave a handler
 * blocked on that gate, so the teardown has to open it before it stops and joins the server.
 */
#include "platform/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#endif

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// Holds answers back until the test lets them go.
class Gate {
 public:
  // The predicate lets a wait that starts after open() return at once. After 30 seconds it gives
  // up and the handler answers anyway, so a forgotten gate can't hang the run.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  // The gate never shuts again: waits already running and later ones all pass.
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
      // Echoes the request's header back as an answer header, which is how a test sees what
      // reached the server.
      res.set_header("X-Seen-Token", req.get_header_value("X-Token"));
      res.set_content(req.body, "application/octet-stream");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nothing here", "text/plain");
    });
    // /hop/N redirects to /hop/N-1, and /hop/0 answers.
    server_.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
        return;
      }
      // Odd steps answer 302 and even ones 301, so a longer chain covers both codes: /hop/2 gives
      // 301 to /hop/1, which gives 302 to /hop/0.
      res.set_redirect(url("/hop/" + std::to_string(n - 1)), n % 2 ? 302 : 301);
    });
    server_.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/file", 302);
    });
    // Nothing opens the gate before TearDown, so a request for this path can only end from the
    // client's side.
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      gate_.wait();
      res.set_content("late", "text/plain");
    });
    // Binding comes before the thread starts, so port_ is set before a handler or a test reads it
    // and needs no lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a server that has started listening.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    // A handler may still be waiting for a client that has left. The server's thread finishes only
    // when its workers do, so with the gate shut the join could take up to 30 seconds.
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
  // The length is given because of the NUL: 11 bytes of JSON, the NUL and "tail" make 16. Built
  // from the literal alone, the string would end after 11.
  req.body = std::string("{\"a\":\"<&>\"}\0tail", 16);

  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->statusText, "201 Created");
  EXPECT_EQ(resp->body, req.body);
  // The name is asked for in another letter case than the server sent, to cover the case-blind
  // lookup.
  EXPECT_EQ(resp->header("x-reply"), "yes");
  EXPECT_EQ(resp->header("X-Seen-Token"), "abc");
  EXPECT_EQ(resp->header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(resp->header("X-Absent"), "");
}

TEST_F(HttpTest, AnErrorStatusIsStillAnAnswer) {
  HttpClient client;
  // The initializer leaves out maxRedirects, which keeps its default of 0.
  auto resp = client.send(Context::background(), {"GET", url("/missing"), {}, ""});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->statusText, "404 Not Found");
  EXPECT_EQ(resp->body, "nothing here");
}

TEST_F(HttpTest, ClientLimitEndsASlowAnswer) {
  // The context here never ends, so the error has to come from the client's own limit.
  HttpClient client(300ms);
  auto resp = client.send(Context::background(), {"GET", url("/slow"), {}, ""});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "request timed out after 300 ms");
  // How other limits read: Strings.DurationTexts.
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
      // The cancel needs a thread of its own, since send blocks this one. It ends the context
      // while send sits in its poll, which the context's callback then wakes.
      canceller = std::thread([cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
      });
    }
    auto resp = client.send(ctx, {"GET", url("/slow"), {}, ""});
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program. In the deadline case no thread was
    // started.
    if (canceller.joinable()) canceller.join();
    // For the "cancel" case this is the second call, so a repeated cancel must do no harm.
    cancel();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().is(c.want)) << resp.error().message();
  }
}

TEST_F(HttpTest, AnEndedContextSendsNothing) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  // This path answers at once, so a request that did go out would come back as a 404 and fail the
  // next check.
  auto resp = HttpClient().send(ctx, {"GET", url("/missing"), {}, ""});
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(errCanceled));
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyWhenAskedAndOnlySoFar) {
  struct Case {
    const char* path;
    int maxRedirects;
    int status;         // of the answer; 0 when the request fails
    std::string found;  // in the body, or in the error
  };
  // /hop/10 needs exactly the ten redirects allowed, and /hop/11 one more. With 0 allowed, the 302
  // itself is the answer, and its empty text to find matches whatever the body holds.
  const Case cases[] = {
      {"/hop/1", 0, 302, ""},
      {"/hop/10", 10, 200, "arrived"},
      {"/hop/11", 10, 0, "Maximum (10) redirects followed"},
      {"/to-ftp", 10, 0, "ftp"},  // to http or https only
  };
  HttpClient client(5s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest req{"GET", url(c.path), {}, ""};
    req.maxRedirects = c.maxRedirects;
    auto resp = client.send(Context::background(), req);
    if (c.status == 0) {
      ASSERT_FALSE(resp.ok());
      EXPECT_NE(resp.error().message().find(c.found), std::string::npos) << resp.error().message();
      continue;
    }
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    // Position 0 means that the body starts with the text, not merely contains it.
    EXPECT_EQ(resp->body.find(c.found), 0u) << resp->body;
  }
}

#ifndef _WIN32
TEST_F(HttpTest, TheEnvironmentsProxiesAreNeverUsed) {
  // Each names a proxy that refuses every connection.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) setenv(name, "http://127.0.0.1:9", 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  auto resp = HttpClient(5s).send(Context::background(), {"GET", url("/missing"), {}, ""});
  // The environment belongs to the whole process, so it is cleared before an ASSERT can leave the
  // test early.
  for (const char* name : names) unsetenv(name);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
}
#endif

TEST(HttpClientTest, FailuresCarryLibcurlsDescription) {
  // A port that a server has just given up: nothing listens there any more.
  int port;
  {
    // The system picks a free port here, and the server has stopped and its thread has ended
    // before the number is used.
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
  // Only the address and port are compared, as the rest of libcurl's sentence differs between its
  // versions.
  EXPECT_NE(refused.error().message().find("127.0.0.1 port " + std::to_string(port)),
            std::string::npos)
      << refused.error().message();

  // The bracket is never closed, so the URL fails to parse. If libcurl leaves its error buffer
  // empty, send falls back on the text for the error code, so a message is still due.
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
  // The port in addr is still 0, so the system chooses one; getsockname writes it back into addr
  // for the fillers and the URL below.
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // A backlog of 0 leaves room for hardly any connection, and nothing here ever calls accept.
  ASSERT_EQ(listen(lfd, 0), 0);
  std::vector<int> fillers;
  // More connections than the queue takes. They are non-blocking because those the kernel ignores
  // would otherwise hold up this loop; for the same reason connect's result isn't checked.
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

#ifdef __linux__
// Runs in a child process with network and mount namespaces of its own, so
// that the only name server it knows is a silent one on its own loopback.
// Exit status: 0 as expected, 77 when namespaces aren't allowed here.
int abandonedLookup() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 77;
  // Without this, the bind mount below could spread to the parent's mount namespace and change the
  // machine's own resolv.conf.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // A new network namespace starts with its loopback down. The flags are read first so that
  // setting IFF_UP keeps the others.
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return 3;
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return 3;
  // The socket has to exist although it is never read: with nothing bound to the port, the query
  // would be refused and the lookup would fail at once instead of hanging.
  sockaddr_in dns{};
  dns.sin_family = AF_INET;
  dns.sin_port = htons(53);
  dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&dns), sizeof dns) != 0) return 4;  // never answers

  char conf[] = "/tmp/ambrel-resolv-XXXXXX";
  int cfd = mkstemp(conf);
  // One attempt of 30 seconds makes a lookup that is waited for easy to tell from one abandoned
  // after 300 ms.
  const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  if (cfd < 0 || write(cfd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return 5;
  close(cfd);
  bool mounted = mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  // Only the name goes; the bind mount keeps the file's contents reachable.
  unlink(conf);
  if (!mounted) return 77;

  // Cancelled from a thread of this process: timers that the parent started
  // before forking don't run here.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = Clock::now();
  auto resp = HttpClient().send(ctx, {"GET", "http://orbel-lookup.test/", {}, ""});
  // By now send has also destroyed its curl handles, so a cleanup that waited for the lookup
  // thread would count in this time.
  auto took = Clock::now() - start;
  canceller.join();
  if (resp.ok() || !resp.error().is(errCanceled)) {
    std::fprintf(stderr, "got: %s\n", resp.ok() ? "an answer" : resp.error().message().c_str());
    return 1;
  }
  // The lookup itself would go on for 30 seconds.
  return took < 15s ? 0 : 2;
}

TEST(HttpClientTest, EndingTheContextAbandonsANameLookup) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves with _exit so that it doesn't run the rest of the tests or the parent's exit
  // handlers.
  if (pid == 0) _exit(abandonedLookup());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read, so it fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "namespaces aren't allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong error, 2: waited for the lookup, 3-5: setup";
}
#endif

}  // namespace
}  // namespace ambrel
