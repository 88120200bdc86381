/*
 * Runs the update check against a real HTTP server on this computer and compares the boxes and
 * opened pages with the expected ones. Each test first sets what the server will do: give a fixed
 * answer, redirect, hang or be stopped. The server answers on threads of its own, so the answer it
 * gives is guarded by a mutex. The check itself blocks until it is finished, so its notices can be
 * read as soon as it returns.
 */
#include "desktop/update.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "testing/desktop.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// A stand-in update site on the loopback interface.
class UpdateCheckTest : public DesktopTest {
 protected:
  // The routes are registered before the serving thread starts, and the port is bound first
  // because site_ is built from it.
  void SetUp() override {
    DesktopTest::SetUp();
    server_.Get("/downloads/Ambrel.json", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      if (hang_) {
        // Waiting releases mu_, so TearDown can take it to set released_. The 30 s only bound how
        // long the handler can linger.
        cv_.wait_for(lock, 30s, [&] { return released_; });
        return;
      }
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // /movedN/ sends the manifest's request on through N redirects.
    server_.Get(R"(/moved(\d+)/downloads/Ambrel.json)",
                [](const httplib::Request& req, httplib::Response& res) {
                  const int n = std::stoi(req.matches[1]);
                  // Each hop lowers the number by one: /moved3/ leads to /moved2/, then /moved1/,
                  // then the plain path, three redirects in all. Odd numbers answer 302 and even
                  // ones 301, so both kinds are followed.
                  const std::string next = n == 1 ? "" : "/moved" + std::to_string(n - 1);
                  res.set_redirect(next + "/downloads/Ambrel.json", n % 2 ? 302 : 301);
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    site_ = "http://127.0.0.1:" + std::to_string(port_) + "/";
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      // Must come before the server is stopped: the join below waits for handlers still running,
      // and a hanging one would hold it up for as long as 30 s. The lock is dropped at the end of
      // the block so that the handler can wake.
      released_ = true;
      cv_.notify_all();
    }
    server_.stop();
    thread_.join();
    DesktopTest::TearDown();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string site_;
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;
  std::string body_;
  bool hang_ = false, released_ = false;
};

// The fixed text before the reason; kAdvice is the text after it. A failure box is expected as the
// two with the error's message in between.
const std::string kFailure =
    "alert: Couldn't check for updates | The Ambrel site couldn't be reached (";
const std::string kAdvice = "). Check this computer's internet connection, then try again.";

// The less obvious rows: a 404 is refused even though its body names a version; the space in "
// 1.1" is kept, hence two spaces in the title; a name in capitals is accepted and text after the
// first object ignored; and v2.0.0 isn't newer, since "v2" counts as 0.
TEST_F(UpdateCheckTest, EveryOutcomeShowsItsBox) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {200,
       R"({"version": "1.0.2", "notes": "x"})",
       {"alert: Ambrel 1.0.2 is available | You have version 1.0.1. The download page opens now: "
        "download the new version and install it over this one.",
        "open: " + site_}},
      {200,
       R"({"VERSION": " 1.1"} {"then": "junk"})",
       {"alert: Ambrel  1.1 is available | You have version 1.0.1. The download page opens now: "
        "download the new version and install it over this one.",
        "open: " + site_}},
      {200,
       R"({"version": "1.0.1"})",
       {"alert: Ambrel is up to date | Version 1.0.1 is the newest."}},
      {200,
       R"({"version": "v2.0.0"})",
       {"alert: Ambrel is up to date | Version 1.0.1 is the newest."}},
      {404, "{\"version\": \"9\"}", {kFailure + "the site answered 404 Not Found" + kAdvice}},
      {204, "", {kFailure + "the site answered 204 No Content" + kAdvice}},
      {200, "not json", {kFailure + "the site's version file couldn't be read" + kAdvice}},
      {200,
       R"({"version": ""})",
       {kFailure + "the site's version file couldn't be read" + kAdvice}},
      {200, R"({"version": 2})", {kFailure + "the site's version file couldn't be read" + kAdvice}},
      {200,
       R"({"other": "1.0.2"})",
       {kFailure + "the site's version file couldn't be read" + kAdvice}},
      {200, R"(["1.0.2"])", {kFailure + "the site's version file couldn't be read" + kAdvice}},
  };
  for (const Case& c : cases) {
    // New for each case, so seen() holds only what this check showed.
    CapturedNotices notices;
    answer(c.status, c.body);
    checkForUpdatesAt(Context::background(), site_, 10s);
    EXPECT_EQ(notices.seen(), c.seen) << c.status << " " << c.body;
  }
}

// Ten redirects are just within the limit and eleven are one too many. The page opened is the
// address the check was given, not the one the redirects led to.
TEST_F(UpdateCheckTest, AMovedManifestIsFollowedUpToTenRedirects) {
  answer(200, R"({"version": "1.0.2"})");
  const std::string newer =
      "alert: Ambrel 1.0.2 is available | You have version 1.0.1. The download page opens now: "
      "download the new version and install it over this one.";
  struct Case {
    const char* moved;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"moved1/", {newer, "open: " + site_ + "moved1/"}},
      {"moved10/", {newer, "open: " + site_ + "moved10/"}},
      {"moved11/", {kFailure + "Maximum (10) redirects followed" + kAdvice}},
  };
  for (const Case& c : cases) {
    CapturedNotices notices;
    checkForUpdatesAt(Context::background(), site_ + c.moved, 10s);
    EXPECT_EQ(notices.seen(), c.seen) << c.moved;
  }
}

TEST_F(UpdateCheckTest, ASiteThatDoesNotAnswerFailsAtTheLimit) {
  EXPECT_EQ(kUpdateLimit, 10s);
  // The handler now holds the request without answering, so only the 300 ms limit can end the
  // exchange, and the error names that limit.
  hang_ = true;
  checkForUpdatesAt(Context::background(), site_, 300ms);
  auto seen = notices_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], kFailure + "request timed out after 300 ms" + kAdvice);
}

TEST_F(UpdateCheckTest, ACheckWhoseContextEndsStopsWithoutABox) {
  hang_ = true;
  // The context ends long before the exchange's own limit.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
  checkForUpdatesAt(ctx, site_, 60s);
  EXPECT_TRUE(ctx->done());
  // The exchange was cut short and has no version to offer, yet the failure box must not appear.
  EXPECT_TRUE(notices_.seen().empty());
}

TEST_F(UpdateCheckTest, ASiteThatCannotBeReachedFails) {
  server_.stop();
  checkForUpdatesAt(Context::background(), site_, 10s);
  auto seen = notices_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // Only the beginning is compared, because the reason for a failed connection isn't worded by the
  // check itself.
  EXPECT_EQ(seen[0].rfind(kFailure, 0), 0u) << seen[0];
}

}  // namespace
}  // namespace ambrel
