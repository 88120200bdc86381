/*
 * Drives Heartbeat and Pair over real HTTP against a server on the loopback address, checking the
 * exact bytes that go out and what each answer becomes: plans, a pairing or an error. A test sets
 * the answer first, then makes the call, then compares the result or the recorded request. The
 * server's handler runs on the HTTP library's threads, so the answer, the record and the release
 * flag are shared with the test under one mutex.
 */
#include "cloud/orbel.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <limits>
#include <mutex>
#include <thread>

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// hasAuthorization is kept apart from the value because get_header_value gives an empty string for
// a missing header too.
struct Seen {
  std::string method, path, contentType, body;
  bool hasAuthorization = false;
  std::string authorization;
};

// The tests fill this by position, as in {200, "{}", "application/json", true}, so the order of
// the members matters and a new one belongs at the end.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool hold = false;  // wait until the test ends before answering
};

// A stand-in for Orbel on 127.0.0.1 that records the last request and gives
// the answer the test set.
class FakeOrbel {
 public:
  FakeOrbel() {
    // The pattern matches every path, so a request to a wrong one is still recorded and shows up
    // in the path comparison, not as a 404.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        MutexLock lock(mu_);
        seen_ = {req.method,
                 req.path,
                 req.get_header_value("Content-Type"),
                 req.body,
                 req.has_header("Authorization"),
                 req.get_header_value("Authorization")};
        a = answer_;
        // The limit lets a held handler go even if nothing releases it, so a call that ignores its
        // context or timeout ends in a failed test, not a hang.
        const auto until = std::chrono::steady_clock::now() + 30s;
        // Waiting in a loop checks released_ again after each wake, so a spurious wake-up doesn't
        // send the held answer early.
        while (a.hold && !released_ && cv_.waitUntil(lock, until)) {
        }
      }
      res.status = a.status;
      if (!a.body.empty()) res.set_content(a.body, a.contentType.c_str());
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Binding came first, so port_ is final before the thread starts. The constructor then waits
    // until the server runs, so a test can call it at once and stop() in the destructor finds it
    // running.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeOrbel() {
    {
      // Held handlers are released before the server stops: the listening thread ends only after
      // its handlers have, so join() would otherwise wait out the rest of their 30 s.
      MutexLock lock(mu_);
      released_ = true;
      cv_.notifyAll();
    }
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(Answer a) {
    MutexLock lock(mu_);
    answer_ = std::move(a);
  }
  Seen seen() {
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  Mutex mu_;
  CondVar cv_;
  Seen seen_ GUARDED_BY(mu_);
  Answer answer_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;
  int port_ = 0;
  std::thread thread_;
};

Report sampleReport() {
  return {"ws://192.168.1.20:7880", "FOH<PC>&1", {{1, ""}, {2, ""}}};
}

Config sampleSettings() {
  Config c;
  c.APIKey = "R42abcdefghijkl";
  c.APISecret = "s3cr3t";
  return c;
}

TEST(OrbelTest, RequestsCarryExactBodiesAndHeaders) {
  FakeOrbel fake;
  // One answer suits both calls: Pair reads the token, and Heartbeat skips the unknown member and
  // finds no feeds.
  fake.answer({200, R"({"token":"t"})"});
  Orbel orbel;
  // With no channels the body must still carry "channels":[], neither null nor left out.
  Report empty{"ws://10.0.0.2:7880", "pc", {}};

  struct Case {
    const char* name;
    // Reducing each result to its Error lets calls with different result types share one loop.
    std::function<Error()> call;
    // The body is compared as text, so member order counts: url, deviceName, channels for a
    // heartbeat, but alphabetical order for pairing.
    std::string path, body;
    bool auth;
  };
  const Case cases[] = {
      {"heartbeat",
       [&] {
         return orbel.Heartbeat(Context::background(), fake.base(), "tok", sampleReport()).error();
       },
       "/account/api/comms/bridge/heartbeat",
       R"({"url":"ws://192.168.1.20:7880","deviceName":"FOH\u003cPC\u003e\u00261",)"
       R"("channels":[{"n":1,"name":""},{"n":2,"name":""}]})",
       true},
      {"heartbeat without channels",
       [&] { return orbel.Heartbeat(Context::background(), fake.base(), "tok", empty).error(); },
       "/account/api/comms/bridge/heartbeat",
       R"({"url":"ws://10.0.0.2:7880","deviceName":"pc","channels":[]})", true},
      {"pair",
       [&] {
         return orbel
             .Pair(Context::background(), fake.base(), "AB-12", sampleSettings(), sampleReport())
             .error();
       },
       "/account/api/comms/bridge/pair",
       R"({"apiKey":"R42abcdefghijkl","apiSecret":"s3cr3t",)"
       R"("channels":[{"n":1,"name":""},{"n":2,"name":""}],"code":"AB-12",)"
       R"("deviceName":"FOH\u003cPC\u003e\u00261","url":"ws://192.168.1.20:7880"})",
       false},
      {"pair without channels",
       [&] {
         return orbel.Pair(Context::background(), fake.base(), "x", sampleSettings(), empty)
             .error();
       },
       "/account/api/comms/bridge/pair",
       R"({"apiKey":"R42abcdefghijkl","apiSecret":"s3cr3t","channels":[],"code":"x",)"
       R"("deviceName":"pc","url":"ws://10.0.0.2:7880"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    // This must end the test on failure: after a call that never reached the server, seen() would
    // still hold the previous case's request.
    ASSERT_TRUE(err.ok()) << err.message();
    Seen s = fake.seen();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.contentType, "application/json");
    // Checked both ways: a heartbeat must carry the header, and pairing, which has no token yet,
    // must not send it at all.
    EXPECT_EQ(s.hasAuthorization, c.auth);
    if (c.auth) {
      EXPECT_EQ(s.authorization, "Bearer tok");
    }
  }
}

TEST(OrbelTest, TrailingSlashesOfTheBaseAddressAreDropped) {
  FakeOrbel fake;
  fake.answer({200, "{}"});
  Orbel orbel;
  for (std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    auto feeds =
        orbel.Heartbeat(Context::background(), fake.base() + suffix, "tok", sampleReport());
    ASSERT_TRUE(feeds.ok()) << feeds.error().message();
    EXPECT_EQ(fake.seen().path, "/account/api/comms/bridge/heartbeat");
  }
  // Both slashes go, and the fixed path is put between the host and the call's name.
  EXPECT_EQ(orbelCallURL("https://orbel.example//", "pair"),
            "https://orbel.example/account/api/comms/bridge/pair");
}

TEST(OrbelTest, HeartbeatAnswersMapToPlansOrErrors) {
  struct Case {
    const char* name;
    Answer answer;
    std::string wantError;  // "" for success
    // Left at 0 for {}, null feeds and a null answer, which all count as success with an empty
    // list.
    size_t wantFeeds = 0;
  };
  // The parser itself supplies these two texts, so the cases check that Heartbeat passes its
  // message on unchanged without fixing the wording here.
  const std::string endOfInput = parseFirstJSON("").error().message();
  const std::string notJSON = parseFirstJSON("<html>").error().message();
  // A 401 gives "not paired" whatever its body says. The other error statuses give the body's
  // error text if it is a non-empty string, else "Orbel said" and the status. A 204 counts as
  // success and so fails on its empty body. Integers that are no usable channel don't spoil the
  // plan: all five feeds of that case come back. A string, a fraction or 18446744073709551616, one
  // more than 64 unsigned bits hold, refuses the whole answer. Text after the first JSON value is
  // ignored.
  const Case cases[] = {
      {"401 with an error text", {401, R"({"error":"gone"})"}, "not paired"},
      {"401 without a body", {401, ""}, "not paired"},
      {"403 with an error text",
       {403, R"({"error":"This bridge was removed."})"},
       "This bridge was removed."},
      {"error member in another case", {409, R"({"ERROR":"busy"})"}, "busy"},
      {"502 with HTML",
       {502, "<html><body>Bad gateway</body></html>", "text/html"},
       "Orbel said 502"},
      {"404 without a body", {404, ""}, "Orbel said 404"},
      {"500 with an empty error text", {500, R"({"error":""})"}, "Orbel said 500"},
      {"500 with an error that is not text", {500, R"({"error":{"code":1}})"}, "Orbel said 500"},
      {"204", {204, ""}, endOfInput},
      {"200 with an empty body", {200, ""}, endOfInput},
      {"200 with HTML", {200, "<html>", "text/html"}, notJSON},
      {"200 with a list", {200, "[]"}, "json: cannot unmarshal array into Plan"},
      {"empty object", {200, "{}"}, ""},
      {"null feeds", {200, R"({"feeds":null})"}, ""},
      {"null answer", {200, "null"}, ""},
      {"feeds that are not a list",
       {200, R"({"feeds":{}})"},
       "json: cannot unmarshal object into Plan.feeds of type []FeedPlan"},
      {"channel as a string",
       {200, R"({"feeds":[{"feedId":"f","danteChannel":"3"}]})"},
       "json: cannot unmarshal string into FeedPlan.danteChannel of type int"},
      {"channel as a fraction",
       {200, R"({"feeds":[{"danteChannel":1.5}]})"},
       "json: cannot unmarshal number into FeedPlan.danteChannel of type int"},
      {"a channel beyond what any integer holds",
       {200, R"({"feeds":[{"danteChannel":18446744073709551616}]})"},
       "json: cannot unmarshal number into FeedPlan.danteChannel of type int"},
      {"channels that are no channel, beside a good one",
       {200, R"({"feeds":[{"danteChannel":0},{"danteChannel":-1},{"danteChannel":4294967297},)"
             R"({"danteChannel":18446744073709551615},{"danteChannel":2}]})"},
       "",
       5},
      {"channels 1 and 128",
       {200, R"({"feeds":[{"danteChannel":1},{"danteChannel":128}]})"},
       "",
       2},
      {"a member 70,000 levels deep, then the feeds",
       {200, R"({"x":)" + std::string(70000, '[') + std::string(70000, ']') + R"(,"feeds":[]})"},
       "invalid JSON: nested too deeply"},
      {"two feeds, then garbage",
       {200, R"({"feeds":[{"feedId":"a"},{"feedId":"b"}]} trailing {)"},
       "",
       2},
  };
  FakeOrbel fake;
  Orbel orbel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answer(c.answer);
    auto feeds = orbel.Heartbeat(Context::background(), fake.base(), "tok", sampleReport());
    if (c.wantError.empty()) {
      ASSERT_TRUE(feeds.ok()) << feeds.error().message();
      EXPECT_EQ(feeds->size(), c.wantFeeds);
    } else {
      ASSERT_FALSE(feeds.ok());
      EXPECT_EQ(feeds.error().message(), c.wantError);
      // Only a 401 may compare equal to errNotPaired; a 403 that says the bridge was removed is an
      // ordinary error.
      EXPECT_EQ(feeds.error().is(errNotPaired), c.answer.status == 401);
    }
  }
}

TEST(OrbelTest, AnyIntegerChannelDecodesAsOrbelWroteIt) {
  struct Case {
    std::string sent;
    // 4294967297 is 2^32 + 1, so passing through a 32-bit integer would turn it into channel 1.
    int64_t channel;
    // The digits of a value too large for int64_t, with channel left at 0. 9223372036854775807
    // still fits and leaves this empty; one more moves the number here.
    std::string beyond;
  } cases[] = {
      {"1", 1, ""},
      {"128", 128, ""},
      {"0", 0, ""},
      {"-1", -1, ""},
      {"129", 129, ""},
      {"4294967297", 4294967297, ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"9223372036854775808", 0, "9223372036854775808"},
      {"18446744073709551615", 0, "18446744073709551615"},
  };
  FakeOrbel fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    fake.answer({200, R"({"feeds":[{"feedId":"f","danteChannel":)" + c.sent + "}]}"});
    auto feeds = Orbel{}.Heartbeat(Context::background(), fake.base(), "tok", sampleReport());
    ASSERT_TRUE(feeds.ok()) << feeds.error().message();
    ASSERT_EQ(feeds->size(), 1u);
    EXPECT_EQ(feeds->front().DanteChannel, c.channel);
    EXPECT_EQ(feeds->front().DanteChannelBeyond, c.beyond);
  }
}

TEST(OrbelTest, PlanMembersAreReadLeniently) {
  FakeOrbel fake;
  // Member names match in any case, and the unknown "extra" and "version" are skipped. The later
  // "Room":null must not clear the "sunday" already read from "room".
  fake.answer({200,
               R"({"Feeds":[{"FEEDID":"f1","DanteChannel":3,"label":"English",)"
               R"("Label":"Main","room":"sunday","token":"jwt","closesAt":"2024-05-05T12:00:00Z",)"
               R"("extra":[1,2],"Room":null}],"version":7})"});
  auto feeds = Orbel{}.Heartbeat(Context::background(), fake.base(), "tok", sampleReport());
  ASSERT_TRUE(feeds.ok()) << feeds.error().message();
  ASSERT_EQ(feeds->size(), 1u);
  const FeedPlan& f = feeds->front();
  EXPECT_EQ(f.FeedID, "f1");
  EXPECT_EQ(f.DanteChannel, 3);
  EXPECT_EQ(f.Label, "English");  // the exact name wins over "Label"
  EXPECT_EQ(f.Room, "sunday");
  EXPECT_EQ(f.Token, "jwt");
  EXPECT_EQ(f.ClosesAt, "2024-05-05T12:00:00Z");
}

TEST(OrbelTest, PairingReturnsTheAnswersTexts) {
  struct Case {
    const char* name;
    std::string body;
    Paired want;
  };
  // A member that is missing or null becomes an empty text, even the token, and is no error. The
  // Latin-1 byte isn't valid UTF-8 and comes back as U+FFFD. Its \xe9 escape ends only because "n"
  // is no hex digit; a letter from a to f after it would be read as part of the escape.
  const Case cases[] = {
      {"all members",
       R"({"token":"t1","bridgeId":"b1","church":"St Anne"})",
       {"t1", "b1", "St Anne"}},
      {"no token", R"({"bridgeId":"b2","church":"Grace"})", {"", "b2", "Grace"}},
      {"other cases",
       R"({"TOKEN":"t3","BridgeID":"b3","Church":"Hope","more":true})",
       {"t3", "b3", "Hope"}},
      {"nulls", R"({"token":null,"bridgeId":null,"church":"C"})", {"", "", "C"}},
      {"a church name in Latin-1",
       "{\"token\":\"t\",\"church\":\"St Br\xe9ndan\"}",
       {"t", "", "St Br\uFFFDndan"}},
      {"the longest token",
       R"({"token":")" + std::string(kMaxTokenSize, 'x') + R"("})",
       {std::string(kMaxTokenSize, 'x'), "", ""}},
  };
  FakeOrbel fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answer({200, c.body});
    auto paired =
        Orbel{}.Pair(Context::background(), fake.base(), "code", sampleSettings(), sampleReport());
    ASSERT_TRUE(paired.ok()) << paired.error().message();
    EXPECT_EQ(paired->Token, c.want.Token);
    EXPECT_EQ(paired->BridgeID, c.want.BridgeID);
    EXPECT_EQ(paired->Church, c.want.Church);
  }

  const std::string badToken = "json: cannot unmarshal string into Paired.token: not a valid token";
  // The token is later sent in the Authorization header, where a line break would begin another
  // header. Control characters, non-ASCII letters and a token one character over kMaxTokenSize are
  // therefore all refused with the same message, which doesn't repeat the token.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"token":5})", "json: cannot unmarshal number into Paired.token of type string"},
      {R"({"token":"t\r\nX-Injected: 1"})", badToken},
      {R"({"token":"t\u0000"})", badToken},
      {R"({"token":"t\u00e9"})", badToken},
      {R"({"token":")" + std::string(kMaxTokenSize + 1, 'x') + R"("})", badToken},
      {R"({"a":)" + std::string(70000, '[') + std::string(70000, ']') + R"(,"token":"t"})",
       "invalid JSON: nested too deeply"},
  };
  for (const auto& [body, want] : refused) {
    // Cut short because the nested body runs to over 140,000 characters.
    SCOPED_TRACE(body.substr(0, 40));
    fake.answer({200, body});
    auto bad =
        Orbel{}.Pair(Context::background(), fake.base(), "code", sampleSettings(), sampleReport());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), want);
  }
}

TEST(OrbelTest, EndingTheContextStopsARequest) {
  FakeOrbel fake;
  // The answer is held back, so the call can't succeed before the context is cancelled.
  fake.answer({200, "{}", "application/json", true});
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto feeds = Orbel{}.Heartbeat(ctx, fake.base(), "tok", sampleReport());
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(feeds.ok());
  EXPECT_TRUE(feeds.error().is(errCanceled)) << feeds.error().message();
}

TEST(OrbelTest, AGivenClientIsUsed) {
  FakeOrbel fake;
  fake.answer({200, "{}", "application/json", true});
  // The 300 ms in the expected message come from this client, which shows that the call went
  // through it and not through a default one.
  Orbel orbel{std::make_shared<HttpClient>(300ms)};
  auto feeds = orbel.Heartbeat(Context::background(), fake.base(), "tok", sampleReport());
  ASSERT_FALSE(feeds.ok());
  EXPECT_EQ(feeds.error().message(), "request timed out after 300 ms");
}

TEST(OrbelTest, TransportFailuresAreReturnedAsTheyAre) {
  // The bracket is never closed, so the address fails to parse before any connection is made and
  // no server is needed. The expected text is libcurl's own.
  auto feeds = Orbel{}.Heartbeat(Context::background(), "http://[bad", "tok", sampleReport());
  ASSERT_FALSE(feeds.ok());
  EXPECT_EQ(feeds.error().message(), "URL using bad/illegal format or missing URL");
}

}  // namespace
}  // namespace ambrel
