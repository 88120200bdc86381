/*
 * Runs the handlers of BasicWeb behind a real HTTP server on a loopback port and checks the
 * answers that a browser would get. A test sets the fields of FakeBridge under its mutex, sends a
 * Call through Served, and then looks at the response, at what the fake recorded and at the store.
 * Handlers take the same mutex on the server's threads, so a test has to let go of it before it
 * sends. One test puts the real Bridge behind the routes instead, and the last one checks
 * sameMachine without a server.
 */
#include "web/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http.h"
#include "testing/support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

// Stands in for the bridge controller: hands out a set snapshot and records
// the pairings and wake-ups asked of it. Any thread.
class FakeBridge {
 public:
  // The store is a real one and not owned: it must outlive the fake.
  explicit FakeBridge(Store& store) : store_(store) {}

  // Returns a copy made under the lock, so a page is rendered from one consistent snapshot even if
  // a test changes the fields meanwhile.
  ambrel::Status Status() {
    MutexLock lock(mu);
    return status;
  }
  // Waits while holdPairs is set, until it is cleared or ctx ends.
  Error Pair(const ContextPtr& ctx, const std::string& code) {
    // Declared before the lock, so that mu is taken after registering and let go before wake is
    // destroyed. The callback locks mu itself and would deadlock if it had to run on this thread
    // with mu held.
    Context::Callback wake = ctx->onDone([this] {
      // Holding mu here keeps the wake-up from falling between the waiter's look at ctx->done()
      // and its wait, where it would be lost.
      MutexLock lock(mu);
      pairsFreed.notifyAll();
    });
    MutexLock lock(mu);
    // Recorded before the wait, so a test can look at the code and the context of a pairing that
    // is still held.
    codes.push_back(code);
    pairCtx = ctx;
    // Counts the calls between here and the decrement. The wait lets go of mu, so tests can read
    // the count while a call is held.
    ++pairing;
    while (holdPairs && !ctx->done()) pairsFreed.wait(lock);
    --pairing;
    // The preset answer, also when the wait ended because ctx did: the fake makes no error of its
    // own for that.
    return pairError;
  }
  // Lets every held pairing go on: the flag is cleared under mu before the wake-up, so a woken
  // Pair finds holdPairs false and returns, and later calls don't wait at all.
  void releasePairs() {
    MutexLock lock(mu);
    holdPairs = false;
    pairsFreed.notifyAll();
  }
  void levelsShown() {
    MutexLock lock(mu);
    ++levelLooks;
  }
  void Nudge() {
    MutexLock lock(mu);
    ++nudges;
  }
  // The fix answers allowError; the firewall then finds firewallAfter.
  Error allowPhones() {
    MutexLock lock(mu);
    ++fixes;
    // Changes the snapshot only when the fix succeeds, because the route then reads Status() again
    // to learn what still keeps phones out. After a failure the old firewall text stays.
    if (allowError.ok()) {
      status.FirewallText = firewallAfter;
      status.FirewallFix = false;
    }
    return allowError;
  }
  Store& store() { return store_; }
  // A preset listenError wins over the lookup, so a test can have a request refused whatever rooms
  // are live. Otherwise a room not in taps gives errNotLive. The tap returned is shared with the
  // test that put it there, which fills and closes it.
  Result<std::shared_ptr<ListenTap>> listen(const std::string& room) {
    MutexLock lock(mu);
    if (!listenError.ok()) return listenError;
    auto it = taps.find(room);
    if (it == taps.end()) return errNotLive;
    return it->second;
  }

  // Tests lock it as well, around each look at the guarded fields, since the handlers run on other
  // threads.
  Mutex mu;
  std::map<std::string, std::shared_ptr<ListenTap>> taps GUARDED_BY(mu);  // the live rooms
  Error listenError GUARDED_BY(mu);
  ambrel::Status status GUARDED_BY(mu);
  Error pairError GUARDED_BY(mu);
  // One entry for each call of Pair, in the order in which the calls got the lock.
  std::vector<std::string> codes GUARDED_BY(mu);
  // The context of the latest call of Pair, kept beyond the call so that a test can check that it
  // ended.
  ContextPtr pairCtx GUARDED_BY(mu);
  bool holdPairs GUARDED_BY(mu) = false;
  int pairing GUARDED_BY(mu) = 0;  // calls of Pair under way
  // Signalled when holdPairs is cleared and when the context of a pairing ends; the waiter checks
  // both again.
  CondVar pairsFreed;
  int nudges GUARDED_BY(mu) = 0;
  int levelLooks GUARDED_BY(mu) = 0;  // calls of levelsShown
  Error allowError GUARDED_BY(mu);
  std::string firewallAfter GUARDED_BY(mu);
  int fixes GUARDED_BY(mu) = 0;

 private:
  Store& store_;
};

// A fresh data directory with its store, removed afterwards.
struct TempStore {
  // Runs once dir has been taken from tmp, so the store opens in the new directory. ASSERT_* can't
  // be used in a constructor, so a store that doesn't open ends the whole run.
  TempStore() {
    auto opened = Store::OpenStore(dir);
    if (!opened.ok()) std::abort();
    store = std::move(opened.value());
  }

  // Declared before the store and so destroyed after it: the store is gone by the time the
  // directory is removed.
  ScopedTempDir tmp{"ambrel-web"};
  const std::string dir = tmp.str();
  std::unique_ptr<Store> store;
};

// One request as a browser would send it.
struct Call {
  std::string method = "GET";
  std::string path = "/";
  // The Host header, not the address connected to. Served listens on a port of its own, so a test
  // can claim any host and port here, and 4457 stands in the headers alone.
  std::string host = "127.0.0.1:4457";
  std::string origin;   // sent when not empty
  std::string referer;  // sent when not empty
  std::string body;     // sent as a URL-encoded form when not empty
  HeaderList more;      // sent as well
};

// The handlers of a web value, served on 127.0.0.1 at a free port.
class Served {
 public:
  template <class W>
  explicit Served(const W& web) {
    // Port 0 lets the system pick a free port, so test programs can run side by side. Listening
    // comes before the thread starts, so a client can connect as soon as the constructor is done.
    if (Error err = server_.listen("127.0.0.1:0"); !err.ok()) std::abort();
    port_ = server_.address().substr(server_.address().rfind(':') + 1);
    // The capture runs Handler() here, before the thread starts, so the page template is parsed by
    // the time serving begins. The handler keeps a copy of web, but that copy still refers to the
    // caller's bridge and log file, which must therefore outlive this object.
    thread_ = std::thread([this, handler = web.Handler()] { (void)server_.serve(handler); });
  }
  // The order matters: serve() runs on the thread until the server is shut down, so joining first
  // would wait without end, and a thread destroyed unjoined ends the program.
  ~Served() {
    server_.shutdown(std::chrono::seconds(2));
    thread_.join();
  }

  // Changes nothing in the object and makes a client for each call, so several threads may send at
  // once, as the pairing test does.
  Result<HttpResponse> send(const Call& c) const {
    HttpRequest req;
    req.method = c.method;
    req.url = "http://127.0.0.1:" + port_ + c.path;
    req.headers = {{"Host", c.host}};
    if (!c.origin.empty()) req.headers.emplace_back("Origin", c.origin);
    if (!c.referer.empty()) req.headers.emplace_back("Referer", c.referer);
    req.headers.insert(req.headers.end(), c.more.begin(), c.more.end());
    // An empty body leaves out the Content-Type too, so such a post has no form at all, and values
    // can then come from the query.
    if (!c.body.empty()) {
      req.body = c.body;
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    return HttpClient(std::chrono::seconds(20)).send(Context::background(), req);
  }

  // A form post from this computer's own page.
  Result<HttpResponse> post(const std::string& path, const std::string& body) const {
    // Host and Origin name the same host and port, which is what the guard asks of a post, so the
    // answer comes from the handler.
    return send({"POST", path, "127.0.0.1:4457", "http://127.0.0.1:4457", "", body});
  }

 private:
  HttpServer server_;
  std::string port_;
  std::thread thread_;
};

// The fixture, made anew for each test, so the counts in the fake start at 0. Its members are
// built from top to bottom and destroyed the other way round: served stops its thread before the
// web value, the log file, the bridge and the store go away, all of which its handlers use.
class WebTest : public ::testing::Test {
 protected:
  TempStore temp;
  Store& store = *temp.store;
  FakeBridge bridge{store};
  // Not opened here: the log test opens it itself, after it has seen what "/log" answers without a
  // file.
  LogFile logFile{temp.dir};
  // One pairing and one page view waiting for the device listing at once.
  BasicWeb<FakeBridge> web{bridge, &logFile,
                           std::make_shared<SlowRoutes>(SlowRoutes::Limits{1, 1})};
  Served served{web};
  // The device listing comes from the ffmpeg stand-in.
  ScopedEnv path{"PATH", fixturePath()};
};

TEST_F(WebTest, GuardLetsThroughOnlyThisComputersOwnPage) {
  struct Case {
    Call call;
    int want;
  };
  const std::string local = "127.0.0.1:4457", origin = "http://127.0.0.1:4457";
  // The statuses show the order of the checks. HEAD "/" is refused without an Origin, like a post,
  // and with one it is served by the GET route. Once a request is let through, a known path with a
  // wrong method gives 405 and an unknown path 404 whatever the method. The pairings need no code
  // to reach 303, since the fake accepts an empty one.
  const Case cases[] = {
      {{"GET", "/", "localhost:4457"}, 200},
      {{"GET", "/status.json", local}, 200},
      {{"GET", "/?msg=Saved.", "127.0.0.1"}, 200},
      {{"GET", "/", "example.test:4457"}, 403},
      {{"GET", "/", "LOCALHOST:4457"}, 403},
      {{"GET", "/", "[::1]:4457"}, 403},
      {{"GET", "/status.json", ""}, 403},
      {{"GET", "/log", local}, 200},
      {{"GET", "/log", "example.test:4457"}, 403},
      {{"POST", "/log", local, origin}, 405},
      {{"POST", "/pair", local, origin}, 303},
      {{"POST", "/pair", "localhost:4457", "http://localhost:4457"}, 303},
      {{"POST", "/pair", local, "https://user:pw@127.0.0.1:4457"}, 303},
      {{"POST", "/pair", local, "http://localhost:4457"}, 403},
      {{"POST", "/pair", local, "http://127.0.0.1:4458"}, 403},
      {{"POST", "/pair", "localhost:4457", "http://LOCALHOST:4457"}, 403},
      {{"POST", "/pair", local, "null"}, 403},
      {{"POST", "/pair", local}, 403},
      {{"POST", "/pair", local, "", "http://127.0.0.1:4457/?msg=Saved."}, 303},
      {{"POST", "/pair", local, "http://localhost:4457", "http://127.0.0.1:4457/"}, 403},
      {{"POST", "/unpair", "127.0.0.1", "http://127.0.0.1"}, 303},
      {{"POST", "/unpair", "127.0.0.1", "http://127.0.0.1:4457"}, 403},
      {{"POST", "/pair", "example.test:4457", "http://example.test:4457"}, 403},
      {{"HEAD", "/", local}, 403},
      {{"HEAD", "/", local, origin}, 200},
      {{"GET", "/index.html", local}, 404},
      {{"GET", "/pair", local}, 405},
      {{"POST", "/", local, origin}, 405},
      {{"PUT", "/status.json", local, origin}, 405},
      {{"DELETE", "/nothing", local, origin}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.path + " Host=" + c.call.host +
                 " Origin=" + c.call.origin + " Referer=" + c.call.referer);
    auto res = served.send(c.call);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, c.want);
    if (c.want == 403) {
      // The answer to a HEAD request has no body, so the refusal's text can be checked for the
      // other methods only.
      if (c.call.method != "HEAD") {
        EXPECT_EQ(res->body, kRefused);
      }
      // A refusal carries neither the page's policy nor the caching rule, whereas 404 and 405
      // carry both, like the pages themselves.
      EXPECT_EQ(res->header("Content-Security-Policy"), "");
      EXPECT_EQ(res->header("Cache-Control"), "");
    } else {
      EXPECT_EQ(res->header("Content-Security-Policy"), kPagePolicy);
      EXPECT_EQ(res->header("Cache-Control"), "no-store");
    }
    if (c.want == 405) {
      // HTTP wants a 405 to name the methods that the path does take.
      EXPECT_NE(res->header("Allow"), "");
    }
  }
}

// The Sec-Fetch-* headers a browser sends: site, mode and destination.
HeaderList fetchedBy(std::string site, std::string mode, std::string dest) {
  return {{"Sec-Fetch-Site", std::move(site)},
          {"Sec-Fetch-Mode", std::move(mode)},
          {"Sec-Fetch-Dest", std::move(dest)}};
}

// Browsers set the Sec-Fetch-* headers themselves and don't let a page's script change them, so
// they tell another site's request apart even for a GET, which needs no Origin. From elsewhere
// only a top-level opening of "/" passes, not a frame and not another route. "same-site" counts as
// elsewhere: a page on another port of this computer is same-site but not same-origin.
TEST_F(WebTest, PagesOfOtherSitesMayOnlyOpenThePageByALink) {
  struct Case {
    Call call;
    int want;
  };
  const std::string local = "127.0.0.1:4457", origin = "http://127.0.0.1:4457";
  const auto img = fetchedBy("cross-site", "no-cors", "image");
  // Room r isn't live in the fake, so the 404 of the page's own "/listen" request proves that it
  // got past the guard to the handler; the same request from another site gets 403. Refusal also
  // comes before the route is looked at: "/nothing" gives 403 here, not 404. A link without
  // Sec-Fetch-Dest still passes, so a missing destination isn't held against it.
  const Case cases[] = {
      // Read, embedded or framed by another site's page, or another port's.
      {{"GET", "/", local, "", "", "", img}, 403},
      {{"GET", "/status.json", local, "", "", "", fetchedBy("cross-site", "cors", "empty")}, 403},
      {{"GET", "/status.json", local, "", "", "", fetchedBy("same-site", "no-cors", "script")},
       403},
      {{"GET", "/log", local, "", "", "", fetchedBy("cross-site", "no-cors", "script")}, 403},
      {{"GET", "/listen?room=r", local, "", "", "", fetchedBy("cross-site", "no-cors", "audio")},
       403},
      {{"GET", "/page.js", local, "", "", "", fetchedBy("same-site", "no-cors", "script")}, 403},
      {{"GET", "/", local, "", "", "", fetchedBy("cross-site", "navigate", "iframe")}, 403},
      {{"GET", "/log", local, "", "", "", fetchedBy("cross-site", "navigate", "document")}, 403},
      {{"GET", "/nothing", local, "", "", "", fetchedBy("cross-site", "navigate", "document")},
       403},
      {{"HEAD", "/", local, origin, "", "", fetchedBy("cross-site", "navigate", "document")},
       403},
      {{"POST", "/pair", local, origin, "", "code=A", fetchedBy("same-site", "navigate",
                                                               "document")},
       403},
      // A link to the page, from anywhere.
      {{"GET", "/", local, "", "", "", fetchedBy("cross-site", "navigate", "document")}, 200},
      {{"GET", "/?msg=Saved.", "localhost:4457", "", "", "",
        fetchedBy("same-site", "navigate", "document")},
       200},
      {{"GET", "/", local, "", "", "", {{"Sec-Fetch-Site", "cross-site"},
                                        {"Sec-Fetch-Mode", "navigate"}}},
       200},
      // The page's own requests, what the user types, and clients without
      // Sec-Fetch-* (the single-instance probe among them).
      {{"GET", "/status.json", local, "", "", "", fetchedBy("same-origin", "cors", "empty")}, 200},
      {{"GET", "/listen?room=r", local, "", "", "", fetchedBy("same-origin", "no-cors", "audio")},
       404},
      {{"POST", "/pair", local, origin, "", "code=A", fetchedBy("same-origin", "navigate",
                                                               "document")},
       303},
      {{"GET", "/log", local, "", "", "", fetchedBy("none", "navigate", "document")}, 200},
      {{"GET", "/status.json", local}, 200},
      {{"GET", "/", local}, 200},
  };
  for (const auto& c : cases) {
    std::string sent;
    // Many cases differ in these headers alone, so the trace has to name them.
    for (const auto& [name, value] : c.call.more) sent += " " + name + "=" + value;
    SCOPED_TRACE(c.call.method + " " + c.call.path + sent);
    auto res = served.send(c.call);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, c.want);
    if (c.want == 403 && c.call.method != "HEAD") {
      EXPECT_EQ(res->body, kRefused);
    }
  }
  // Two posts carried the code A, one same-site and one same-origin. A single entry shows that the
  // refused one never reached Pair.
  MutexLock lock(bridge.mu);
  EXPECT_EQ(bridge.codes, std::vector<std::string>{"A"});
}

// The list takes one answer of each kind, since the two headers must be there whatever the
// outcome: handlers' pages and streams, a redirect, 404, 405, and refusals by Host and by
// Sec-Fetch-*. "nosniff" stops a browser from guessing another content type, and "same-origin"
// stops pages of other origins from embedding the answer.
TEST_F(WebTest, EveryAnswerForbidsOtherSitesToTakeItIn) {
  const std::string local = "127.0.0.1:4457", origin = "http://127.0.0.1:4457";
  const Call calls[] = {
      {"GET", "/", local},
      {"GET", "/status.json", local},
      {"GET", "/page.js", local},
      {"GET", "/log", local},
      {"GET", "/listen?room=r", local},
      {"POST", "/device", local, origin, "", "device="},
      {"GET", "/nothing", local},
      {"GET", "/pair", local},
      {"GET", "/", "example.test:4457"},
      {"GET", "/", local, "", "", "", fetchedBy("cross-site", "no-cors", "image")},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.method + " " + c.path + " Host=" + c.host);
    auto res = served.send(c);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->header("Cross-Origin-Resource-Policy"), "same-origin");
  }
}

// The fixture allows one pairing at a time. Twenty are posted while the fake holds the one that
// got the turn, and the other nineteen must be turned away at once: if they waited instead, they
// would use up the server's handler threads and the quick routes would stall.
TEST_F(WebTest, APairingBeyondItsTurnsIsToldOneIsUnderWay) {
  {
    MutexLock lock(bridge.mu);
    bridge.holdPairs = true;
  }
  // More pairings than the server has handler threads.
  std::vector<std::thread> pairings;
  // Has its full size before the threads start and never grows, so each thread can write its own
  // element without a lock. The elements are read only after the joins.
  std::vector<std::string> locations(20);
  std::atomic<int> answered{0};
  for (size_t i = 0; i < locations.size(); i++) {
    // Takes i by value, as the loop goes on changing it while the thread runs.
    pairings.emplace_back([&, i] {
      auto res = served.post("/pair", "code=C" + std::to_string(i));
      if (res.ok()) locations[i] = res->header("Location");
      // Counts a failed request as well. That one leaves its location empty, which the counts at
      // the end bring to light.
      ++answered;
    });
  }
  // Polled until one pairing sits inside the fake, so the checks that follow surely run with the
  // turn taken. Each look locks mu only briefly, which leaves Pair free to get in.
  auto pairingsWaiting = [&] {
    MutexLock lock(bridge.mu);
    return bridge.pairing;
  };
  while (pairingsWaiting() < 1) std::this_thread::sleep_for(10ms);
  // The quick routes and the page answer while the pairing waits.
  for (const char* path : {"/status.json", "/page.js", "/log", "/"}) {
    SCOPED_TRACE(path);
    auto res = served.send({"GET", path});
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
  // All but one are answered while that one still waits.
  for (int i = 0; i < 1000 && answered < 19; i++) std::this_thread::sleep_for(10ms);
  // The loop above gives up after 10 s (1000 steps of 10 ms). A count of 1 shows that the pairing
  // is still held, so the answers given by now didn't wait for it.
  EXPECT_EQ(pairingsWaiting(), 1);
  // Has to come before the joins: the thread of the held pairing waits for an answer that Pair
  // gives only after this.
  bridge.releasePairs();
  for (auto& t : pairings) t.join();
  const std::string busy = "/?msg=A+pairing+is+already+in+progress.";
  EXPECT_EQ(std::count(locations.begin(), locations.end(), busy), 19);
  EXPECT_EQ(std::count(locations.begin(), locations.end(), "/?msg=Paired."), 1);
  MutexLock lock(bridge.mu);
  // A busy answer is given before bridge.Pair is called, so one code was recorded. Which of the
  // twenty it is depends on who got the turn first.
  EXPECT_EQ(bridge.codes.size(), 1u);
}

// The Host is fine, but there is neither an Origin nor a Referer, and that alone gets the post
// refused.
TEST_F(WebTest, RefusalOfARequestWithABodyClosesTheConnection) {
  // The body is never read, so the connection can't carry another request.
  auto res = served.send({"POST", "/pair", "127.0.0.1:4457", "", "", "code=ABCD"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 403);
  // On a connection kept open, the unread form bytes would be taken for the start of the next
  // request.
  EXPECT_EQ(res->header("Connection"), "close");
  MutexLock lock(bridge.mu);
  EXPECT_TRUE(bridge.codes.empty());
}

TEST_F(WebTest, StatusDocumentIsTheSnapshotAsJSON) {
  {
    MutexLock lock(bridge.mu);
    bridge.status.Version = "1.0.1";
    bridge.status.Church = "St <Mary>";
    bridge.status.Feeds = {{"Main", "room-1", true, ""}};
  }
  auto res = served.send({"GET", "/status.json"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Content-Type"), "application/json");
  // Compared with what statusJSON makes of the same snapshot, so this checks the route and not the
  // format. Status() locks mu itself, which is why the test takes the lock only further down.
  EXPECT_EQ(res->body, statusJSON(bridge.Status()));
  EXPECT_EQ(res->body.back(), '\n');
  // The page shows the levels: the feeds measure them in detail.
  MutexLock lock(bridge.mu);
  EXPECT_EQ(bridge.levelLooks, 1);
}

// The tap is filled and closed before the request, so the stream is complete from the start: the
// handler takes the two packets, gets nothing more and writes the end. With the tap left open the
// request would wait for further packets.
TEST_F(WebTest, ListenStreamsTheRoomsPacketsAsOggOpusUntilTheFeedEnds) {
  auto tap = std::make_shared<ListenTap>();
  {
    MutexLock lock(bridge.mu);
    // The name has a space and the request spells it room+1, so the lookup succeeds only if the
    // query was decoded first.
    bridge.taps["room 1"] = tap;
  }
  // The two packets differ in their bytes and length, so each can be found in the body by itself.
  tap->put(OpusPacket{{0xf8, 1, 2}, 20ms});
  tap->put(OpusPacket{{0xf8, 3}, 20ms});
  tap->close();  // the feed ends: the stream ends after what it had
  auto res = served.send({"GET", "/listen?room=room+1"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Content-Type"), "audio/ogg");
  EXPECT_EQ(res->header("Cache-Control"), "no-store");
  EXPECT_EQ(res->header("Content-Security-Policy"), kPagePolicy);
  // Headers, then the two packets, then the end (the writer's own test
  // reads pages back in detail).
  const std::string& b = res->body;
  EXPECT_TRUE(b.starts_with("OggS")) << b.substr(0, 16);
  EXPECT_NE(b.find("OpusHead"), std::string::npos);
  EXPECT_NE(b.find("OpusTags"), std::string::npos);
  // Ogg carries a packet's bytes unchanged, so they can be searched for as they were put in.
  EXPECT_NE(b.find("\xf8\x01\x02"), std::string::npos);
  EXPECT_NE(b.find("\xf8\x03"), std::string::npos);
}

// A room that isn't live and a missing room parameter end alike in 404; errTooManyListeners is the
// error that the handler singles out for 503. The fake refuses before it looks for the room, so
// "room 1" needn't exist for the last case.
TEST_F(WebTest, ListenRefusesRoomsNotLiveAndListenersBeyondTheMost) {
  struct Case {
    Error err;
    std::string path;
    int want;
    std::string body;
  };
  const Case cases[] = {
      {Error(), "/listen?room=nowhere", 404, "No such feed is live.\n"},
      {Error(), "/listen", 404, "No such feed is live.\n"},
      {errTooManyListeners, "/listen?room=room+1", 503,
       "Four listeners already play feeds here: stop one first.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {
      // Set in every round, to no error where the case has none, so a refusal can't carry over.
      // The block ends the lock before the request, whose handler takes mu in listen().
      MutexLock lock(bridge.mu);
      bridge.listenError = c.err;
    }
    auto res = served.send({"GET", c.path});
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, c.want);
    EXPECT_EQ(res->body, c.body);
  }
}

TEST_F(WebTest, PageLoadsItsScriptFromTheProgramAndShowsListeners) {
  {
    MutexLock lock(bridge.mu);
    // The room's name appears on the page in two forms: as it is in data-room, and encoded for a
    // query in the link, where "room 1" becomes room+1. The channel goes into data-channel.
    FeedStatus main{"Main", "room 1", true, ""};
    main.Listeners = 2;
    main.DanteChannel = 3;
    bridge.status.Feeds = {main};
  }
  auto js = served.send({"GET", "/page.js"});
  ASSERT_TRUE(js.ok()) << js.error().message();
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js->header("Content-Security-Policy"), kPagePolicy);
  // The length comes from kPageScriptSize, as in the handler, and not from a search for a closing
  // zero.
  EXPECT_EQ(js->body, std::string(kPageScript, kPageScriptSize));
  auto page = served.send({"GET", "/"});
  ASSERT_TRUE(page.ok()) << page.error().message();
  for (const char* want :
       {"<script src=\"/page.js\" defer></script>",
        "<li class=\"feed\" data-room=\"room 1\" data-channel=\"3\">Main: ",
        "<span class=\"listeners\">2 listening</span>",
        "<a class=\"listen\" role=\"button\" href=\"/listen?room=room+1\">Listen</a>"}) {
    EXPECT_NE(page->body.find(want), std::string::npos) << want;
  }
}

TEST_F(WebTest, LogShowsItsLastLinesAsPlainTextLinkedFromThePage) {
  auto res = served.send({"GET", "/log"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");  // no file yet

  // Opens the very object that the running server's web value points to, so the next request sees
  // the lines without a new server.
  ASSERT_TRUE(logFile.open().ok());
  for (int i = 1; i <= 600; ++i) {
    ASSERT_TRUE(logFile.append(fmt::format("2026/12/20 10:15:00 line {}\n", i)).ok());
  }
  res = served.send({"GET", "/log"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->header("Content-Security-Policy"), kPagePolicy);
  EXPECT_EQ(res->header("Cache-Control"), "no-store");
  EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 500);
  EXPECT_TRUE(res->body.starts_with("2026/12/20 10:15:00 line 101\n")) << res->body.substr(0, 80);
  EXPECT_TRUE(res->body.ends_with("2026/12/20 10:15:00 line 600\n"));

  res = served.send({"GET", "/"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_NE(res->body.find("<a href=\"/log\">"), std::string::npos);
}

// Each form action answers with a redirect to the page, with the outcome in its msg parameter. The
// test reads the outcome from the Location header and doesn't load the page.
TEST_F(WebTest, PairSendsTheTrimmedCodeAndShowsTheOutcome) {
  struct Case {
    std::string path, body;
    Error err;
    std::string code, location;
  };
  const Error empty("Type the pairing code from Vadod setup.");
  // Trimming goes beyond ASCII: %C2%A0 is a no-break space and %E3%80%80 an ideographic space,
  // both in UTF-8, and %09 is a tab. A code in the body wins over one in the query, which counts
  // when the body is empty. A blank code isn't stopped by the route: it reaches the bridge as an
  // empty text, and the bridge's error is what the user sees.
  const Case cases[] = {
      {"/pair", "code=++ABCD-EFGH%09+", {}, "ABCD-EFGH", "/?msg=Paired."},
      {"/pair", "code=%C2%A0abcd%E3%80%80", {}, "abcd", "/?msg=Paired."},
      {"/pair?code=QUERY", "code=BODY", {}, "BODY", "/?msg=Paired."},
      {"/pair?code=QUERY", "", {}, "QUERY", "/?msg=Paired."},
      {"/pair", "code=+", empty, "", "/?msg=Type+the+pairing+code+from+Vadod+setup."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    {
      MutexLock lock(bridge.mu);
      bridge.pairError = c.err;
      // Cleared so that the check below finds the code of this case alone.
      bridge.codes.clear();
    }
    auto res = served.post(c.path, c.body);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->header("Location"), c.location);
    EXPECT_EQ(res->body, "");
    MutexLock lock(bridge.mu);
    EXPECT_EQ(bridge.codes, std::vector<std::string>{c.code});
    ASSERT_TRUE(bridge.pairCtx);
    EXPECT_TRUE(bridge.pairCtx->done());  // the time limit is released with the answer
  }
}

TEST_F(WebTest, DeviceChoiceIsStoredAndWakesTheLoop) {
  // The spaces around the name are trimmed and those within it stay. An empty field is saved like
  // any other: it takes back the choice of an input.
  const std::pair<std::string, std::string> cases[] = {
      {"device=+Microphone+(Realtek+Audio)+", "Microphone (Realtek Audio)"},
      {"device=", ""},
  };
  int nudges = 0;
  for (const auto& [body, stored] : cases) {
    SCOPED_TRACE(body);
    auto res = served.post("/device", body);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->header("Location"), "/?msg=Saved.");
    EXPECT_EQ(store.Get().Device, stored);
    MutexLock lock(bridge.mu);
    // The fake's count runs on through both cases, so each saved choice must add exactly one
    // wake-up.
    EXPECT_EQ(bridge.nudges, ++nudges);
  }
}

TEST_F(WebTest, DeviceChoiceThatCannotBeSavedIsReportedWithoutWaking) {
  // A directory where comms.json belongs makes every save fail.
  fs::remove(store.path());
  // Makes the store's path a directory with another inside it. As it isn't empty, it can't be
  // removed the way a file could.
  fs::create_directories(fs::path(store.path()) / "in-the-way");

  auto res = served.post("/device", "device=Microphone+(Realtek+Audio)");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 303);
  std::string location = res->header("Location");
  EXPECT_EQ(location.rfind("/?msg=", 0), 0u);
  // The wording of the error is left open. "/?msg=" has 6 characters, so anything longer carries
  // some message, and the next line rules out the one for success.
  EXPECT_GT(location.size(), 6u);
  EXPECT_NE(location, "/?msg=Saved.");
  EXPECT_EQ(store.Get().Device, "Microphone (Realtek Audio)");  // in force until restart
  MutexLock lock(bridge.mu);
  // On a failed save the handler answers before it gets to Nudge().
  EXPECT_EQ(bridge.nudges, 0);
}

TEST_F(WebTest, OrbelAddressIsStoredOnlyWhenAcceptable) {
  // The address that a new store starts with. The refused cases must come first in the table, as
  // they expect to find this one still in place.
  const std::string before = store.Get().Orbel;
  const std::string refused = "/?msg=Enter+Orbel%27s+address%2C+starting+https%3A%2F%2F";
  struct Case {
    std::string body, stored, location;
  };
  // The third address loses its outer spaces and everything after the host, and its scheme is put
  // in lower case, while the host keeps its capital S. Plain http is refused for service.example
  // but accepted for localhost, where the port is kept.
  const Case cases[] = {
      {"orbel=http%3A%2F%2Fservice.example", before, refused},
      {"orbel=", before, refused},
      {"orbel=+HTTPS%3A%2F%2FService.example%2Fapi%2Fx%2F%2F%2F+", "https://Service.example",
       "/?msg=Saved."},
      {"orbel=http%3A%2F%2Flocalhost%3A8080%2F", "http://localhost:8080", "/?msg=Saved."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = served.post("/orbel", c.body);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->header("Location"), c.location);
    EXPECT_EQ(store.Get().Orbel, c.stored);
  }
  MutexLock lock(bridge.mu);
  // Unlike the choice of an input, a new address doesn't wake the bridge.
  EXPECT_EQ(bridge.nudges, 0);
}

TEST_F(WebTest, UnpairClearsOnlyTheTokenAndChurch) {
  // Fills the fields first: only then can a cleared token be told from one that was never set, and
  // a kept device from an empty one.
  ASSERT_TRUE(store
                  .Update([](Config& c) {
                    c.Orbel = "https://orbel.example";
                    c.Token = "secret";
                    c.Church = "St Mary";
                    c.Device = "Dante Virtual Soundcard (x64)";
                  })
                  .ok());
  // Read back after the update, so it also holds the API key and secret, which the test doesn't
  // set but must find unchanged at the end.
  const Config before = store.Get();

  auto res = served.post("/unpair", "");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->header("Location"),
            "/?msg=This+computer+is+no+longer+the+church%27s+comms+bridge.");
  Config after = store.Get();
  EXPECT_EQ(after.Token, "");
  EXPECT_EQ(after.Church, "");
  EXPECT_EQ(after.Orbel, before.Orbel);
  EXPECT_EQ(after.Device, before.Device);
  EXPECT_EQ(after.APIKey, before.APIKey);
  EXPECT_EQ(after.APISecret, before.APISecret);
  MutexLock lock(bridge.mu);
  // The update at the start went straight to the store, so the one wake-up is the route's own.
  EXPECT_EQ(bridge.nudges, 1);
}

// Fetches the page for the given status and address query.
std::string pageFor(FakeBridge& bridge, const Served& served, const Status& s,
                    const std::string& query = "") {
  {
    // The lock ends with the assignment: the request below makes a handler call Status(), which
    // would otherwise wait for mu.
    MutexLock lock(bridge.mu);
    bridge.status = s;
  }
  auto res = served.send({"GET", "/" + query, "localhost:4457"});
  // ASSERT_* can't be used in a function that returns a value, so a failure comes back as an empty
  // page. Searches for wanted text then fail, but searches for unwanted text would pass, so a
  // caller that relies on those must check for an empty page first.
  if (!res.ok() || res->status != 200) return "";
  EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8");
  return res->body;
}

TEST_F(WebTest, PageEscapesEveryInsertedValue) {
  Status s;
  s.Version = "1.0.1";
  s.Paired = true;
  s.Church = "<script>alert(\"hi\")</script> & 'St Mary'";
  s.Orbel = "https://orbel.example/\"><script>";
  s.Device = "Dante Virtual Soundcard (x64)";
  s.Channels = 64;
  s.ServerRunning = true;
  s.ServerURL = "ws://192.168.1.20:7880";
  s.Feeds = {{"Main <mix>", "r1", true, ""},
             {"Band", "r2", false, ""},
             {"Choir", "r3", false, "boom & <b>bust</b>"}};
  // Decodes to the word hi in a bold tag, which must show as text. The msg parameter is given
  // twice and the first one counts, so "second" may not appear anywhere.
  std::string page = pageFor(bridge, served, s, "?msg=%3Cb%3Ehi%3C%2Fb%3E&msg=second");

  // Quotes and apostrophes have to be escaped along with the angle brackets, because values also
  // stand inside attributes, such as the address field's value and the meter's label. The three
  // feeds show the three kinds of row: live, connecting when there is no error yet, and the
  // error's own text.
  const std::string wants[] = {
      "<html lang=\"en\">",
      "<title>Ambrel</title>",
      "<p class=\"msg\" role=\"status\">&lt;b&gt;hi&lt;/b&gt;</p>",
      "<p class=\"ok\">Paired with <b>&lt;script&gt;alert(&quot;hi&quot;)&lt;/script&gt; &amp; "
      "&apos;St Mary&apos;</b>.</p>",
      "value=\"https://orbel.example/&quot;&gt;&lt;script&gt;\" size=\"32\"",
      "<option value=\"\">Choose…</option>",
      "<option selected>Dante Virtual Soundcard (x64)</option>",
      "<option>Microphone (Realtek Audio)</option>",
      "<p class=\"muted\">64 channels. Route the mics and mixes you want into them in Dante "
      "Controller.</p>",
      "<p class=\"ok\">Running. Phones connect to ws://192.168.1.20:7880.</p>",
      "data-room=\"r1\" data-channel=\"0\">Main &lt;mix&gt;: <span class=\"ok state\">live</span>"
      "<span class=\"live\"> <meter",
      "aria-label=\"Level of Main &lt;mix&gt;\"",
      "Band: <span class=\"bad state\">connecting</span><span class=\"live\" hidden> ",
      "Choir: <span class=\"bad state\">boom &amp; &lt;b&gt;bust&lt;/b&gt;</span>",
      "<p class=\"muted\">Version 1.0.1</p>",
  };
  for (const auto& want : wants) EXPECT_NE(page.find(want), std::string::npos) << want;
  // The page's own script tag has attributes, so a bare one could only come from an inserted
  // value.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("second"), std::string::npos);
  EXPECT_EQ(page.find("Integrated Camera"), std::string::npos);  // a video input
}

// Each case sets a few fields of a new Status and names texts that the page must and must not
// have. The unwanted ones matter as much as the others: they catch states shown side by side that
// rule each other out, such as the forms for pairing and unpairing.
TEST_F(WebTest, PageShowsEachStateItsOwnWay) {
  struct Case {
    std::string name;
    std::function<void(Status&)> set;
    std::string query;
    std::vector<std::string> wants, unwanted;
  };
  const Case cases[] = {
      {"unpaired",
       [](Status& s) { s.LastError = "Can't reach Orbel: down"; },
       "",
       {"<p>In Orbel, open <b>Vadod › Setup</b>, choose <b>Get a pairing code</b>, and type it "
        "here.</p>",
        "<form method=\"post\" action=\"/pair\"><input type=\"text\" name=\"code\" "
        "placeholder=\"ABCD-EFGH\" maxlength=\"12\" required autocomplete=\"off\" "
        "aria-label=\"Pairing code\"> <button type=\"submit\">Pair</button></form>"},
       {"reach Orbel", "/unpair", "class=\"msg\""}},
      {"paired, out of touch",
       [](Status& s) {
         // An error and a last contact are both set: the error is shown and the time is left out.
         // An empty msg shows no message either.
         s.Paired = true;
         s.LastError = "Can't reach Orbel: down";
         s.LastHeartbeat = "9:05:07 PM";
       },
       "?msg=",
       {"<p class=\"bad\">Can&apos;t reach Orbel: down</p>",
        "<form method=\"post\" action=\"/unpair\"><button type=\"submit\" "
        "class=\"plain\">Unpair</button></form>"},
       {"Last in touch", "action=\"/pair\"", "class=\"msg\""}},
      {"paired, in touch",
       [](Status& s) {
         s.Paired = true;
         s.LastHeartbeat = "9:05:07 PM";
       },
       "?msg=Saved.",
       {"<p class=\"muted\">Last in touch with Orbel at 9:05:07 PM.</p>",
        "<p class=\"msg\" role=\"status\">Saved.</p>"},
       {}},
      {"input that can't be read",
       [](Status& s) {
         // The chosen input isn't among those listed, so no option is selected, and its error is
         // shown without a channel count.
         s.Device = "Gone";
         s.DeviceError = "couldn't read \"Gone\": is it running?";
       },
       "",
       {"<p class=\"bad\">couldn&apos;t read &quot;Gone&quot;: is it running?</p>",
        "<option>Dante Virtual Soundcard (x64)</option>"},
       {"selected", " channels."}},
      {"input chosen, its channels not read yet",
       [](Status& s) { s.Device = "Dante Virtual Soundcard (x64)"; },
       "",
       {"<option selected>Dante Virtual Soundcard (x64)</option>"},
       {"<p class=\"bad\"></p>", " channels."}},
      {"no input chosen",
       [](Status& s) {
         // Values that may outlast an earlier choice: while Device is empty, neither the channels
         // nor the error may show.
         s.Channels = 2;
         s.DeviceError = "stale";
       },
       "",
       {},
       {"stale", " channels.", "selected"}},
      {"media server starting",
       [](Status&) {},
       "",
       {"<p class=\"bad\">Starting…</p>",
        "<p class=\"muted\">No feeds right now. They start when an event's comms open.</p>"},
       {"Running.", "Feeds now:"}},
      {"a silent feed beside one with sound",
       [](Status& s) {
         s.ServerRunning = true;
         // 150 silent seconds make "2 min" and turn the row's state from ok to bad. The feed with
         // 0 stays plainly live, so one silent feed doesn't affect the row beside it.
         s.Feeds = {{"Pulpit", "r1", true, "", 3, -100.0, -100.0, 150},
                    {"Choir", "r2", true, "", 5, -23.0, -20.0, 0}};
       },
       "",
       {"Pulpit: <span class=\"bad state\">live, but silent for 2 min: check the Dante "
        "routing of channel 3</span>",
        "Choir: <span class=\"ok state\">live</span>"},
       {"Pulpit: <span class=\"ok state\">"}},
      {"media server failed",
       [](Status& s) { s.ServerError = "livekit-server is missing"; },
       "",
       {"<p class=\"bad\">livekit-server is missing</p>"},
       {"Starting…"}},
      {"phones kept out by a firewall rule",
       [](Status& s) {
         s.ServerRunning = true;
         s.ServerURL = "ws://192.168.1.20:7880";
         s.FirewallText = "Blocked <b>for now</b> & \"so\" on.";
         // Brings the button. The next case has a firewall text without this flag and must show
         // the text alone.
         s.FirewallFix = true;
         s.PhoneCheckURL = "http://192.168.1.20:7880/";
       },
       "",
       {"<p class=\"bad\" id=\"firewall\">Blocked &lt;b&gt;for now&lt;/b&gt; &amp; &quot;so&quot; "
        "on.</p>\n<form method=\"post\" action=\"/allow-phones\"><button type=\"submit\">Allow "
        "phones to connect</button></form>",
        "<p class=\"muted\" id=\"phone-check\">On a phone on the church Wi-Fi, open this "
        "address: it should say OK. If it doesn't load, the Wi-Fi keeps phones away from "
        "this computer.</p>\n<p><a href=\"http://192.168.1.20:7880/\">http://192.168.1.20:7880/"
        "</a></p>\n<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"qr\" width=\"164\"",
        "</svg>\n"},
       {"<b>for now"}},
      {"a Public network, which the button can't mend",
       [](Status& s) {
         s.ServerRunning = true;
         s.FirewallText = "Windows treats the network “Church Guest” as Public, so phones can't "
                          "connect.";
         s.PhoneCheckURL = "http://10.0.0.5:7880/";
       },
       "",
       {"<p class=\"bad\" id=\"firewall\">Windows treats the network “Church Guest” as Public, "
        "so phones can&apos;t connect.</p>",
        "<a href=\"http://10.0.0.5:7880/\">"},
       {"/allow-phones"}},
      {"all well",
       [](Status& s) {
         s.ServerRunning = true;
         s.PhoneCheckURL = "http://10.0.0.5:7880/";
       },
       "",
       {"id=\"phone-check\"", "<svg "},
       {"id=\"firewall\"", "/allow-phones"}},
      {"media server not running: neither the firewall nor the phone check",
       [](Status& s) {
         // All three fields are set, but with ServerRunning false none of them may show: whether
         // phones get through means nothing while there is no server to reach.
         s.FirewallText = "stale";
         s.FirewallFix = true;
         s.PhoneCheckURL = "http://10.0.0.5:7880/";
       },
       "",
       {"Starting…"},
       {"stale", "/allow-phones", "phone-check", "<svg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one for each case, and pageFor replaces the fake's whole snapshot with it, so nothing
    // is left of the case before.
    Status s;
    s.Version = "1.0.1";
    c.set(s);
    std::string page = pageFor(bridge, served, s, c.query);
    // Needed for the unwanted texts, as an empty page would pass all of those checks.
    ASSERT_FALSE(page.empty());
    for (const auto& want : c.wants) EXPECT_NE(page.find(want), std::string::npos) << want;
    for (const auto& no : c.unwanted) EXPECT_EQ(page.find(no), std::string::npos) << no;
  }
}

// After a successful fix the route reads the snapshot again and says "Done" only if no firewall
// text is left; otherwise it passes that text on. A failed fix answers with its own error.
TEST_F(WebTest, AllowPhonesAnswersWithTheOutcome) {
  struct Case {
    const char* name;
    Error error;
    std::string after;
    std::string location;
  } cases[] = {
      {"mended", Error(), "",
       "/?msg=Done%3A+Windows+Firewall+lets+phones+reach+the+audio+server+now."},
      {"something still in the way", Error(), "Still public.", "/?msg=Still+public."},
      {"turned down", errChangeRefused, "", "/?msg=Windows+didn%27t+allow+the+change."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MutexLock lock(bridge.mu);
      bridge.allowError = c.error;
      bridge.firewallAfter = c.after;
      // The cases share one fake, so the count starts again each time, and 1 below means that this
      // post ran the fix once.
      bridge.fixes = 0;
    }
    auto res = served.post("/allow-phones", "");
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->header("Location"), c.location);
    // Held to the end of the round, so mu is free again when the next round sends.
    MutexLock lock(bridge.mu);
    EXPECT_EQ(bridge.fixes, 1);
  }
  // Only through the guard: another site's form changes nothing.
  auto res = served.send({"POST", "/allow-phones", "127.0.0.1:4457", "http://example.test"});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 403);
  // The path is known for POST only, so opening it as a link can't start the fix.
  res = served.send({"GET", "/allow-phones", "127.0.0.1:4457"});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 405);
  MutexLock lock(bridge.mu);
  // Still the count of the last round: neither the foreign form nor the GET reached the bridge.
  EXPECT_EQ(bridge.fixes, 1);
}

TEST_F(WebTest, PageShowsWhyTheInputsCannotBeListed) {
  TempStore empty;  // a PATH without ffmpeg
  // The server runs in this same process, so its device listing sees the changed PATH too and
  // finds no ffmpeg there. The guard is destroyed before the directory that it points to, and
  // before the fixture's own one.
  ScopedEnv noTools("PATH", empty.dir);
  std::string page = pageFor(bridge, served, Status{});
  EXPECT_NE(page.find("<p class=\"bad\">ffmpeg is missing: reinstall the app</p>"),
            std::string::npos);
  // The "Choose" entry has a value attribute, so a bare option tag would mean that an input was
  // listed after all.
  EXPECT_EQ(page.find("<option>"), std::string::npos);
}

// The real bridge controller behind the routes: its snapshot and its own
// answer to an empty pairing code.
TEST(WebWithBridge, ServesTheBridgesStatusAndPairing) {
  TempStore temp;
  auto bridge = Bridge::NewBridge(*temp.store, temp.dir);
  // Made with the bridge alone: there is no log file, and the slow routes have their default
  // limits. The bridge is declared before served, so it outlives the server's thread.
  Web web{*bridge};
  Served served(web);

  auto res = served.send({"GET", "/status.json"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  auto doc = parseFirstJSON(res->body);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.value()["version"], "1.0.1");
  EXPECT_EQ(doc.value()["paired"], false);

  // Three spaces, trimmed to nothing by the route. The real bridge answers with the text that the
  // pairing test gives its fake, and no token is stored.
  res = served.post("/pair", "code=+++");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->header("Location"), "/?msg=Type+the+pairing+code+from+Vadod+setup.");
  EXPECT_EQ(temp.store->Get().Token, "");
}

}  // namespace
}  // namespace ambrel

namespace ambrel {
namespace {

TEST(Guard, OnlyConnectionsFromThisComputerPass) {
  struct Case {
    const char* peer;
    bool passes;
  } cases[] = {{"127.0.0.1", true},        {"127.5.6.7", true}, {"::1", true},
               {"::ffff:127.0.0.1", true}, {"10.0.0.5", false}, {"192.168.1.20", false},
               {"::ffff:10.0.0.5", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    Request req;
    req.method = "GET";
    req.remoteAddr = c.peer;
    // The same good Host for every case, so the peer's address is the one thing that varies.
    req.headers.emplace_back("Host", "127.0.0.1:4457");
    EXPECT_EQ(sameMachine(req), c.passes);
  }
}

}  // namespace
}  // namespace ambrel
