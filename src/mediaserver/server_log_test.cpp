#include "mediaserver/server_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

struct Step {
  Clock::duration at;  // since the start
  std::string line;
};

// What the log gets (marks cut off) from the steps, then finish().
std::vector<std::string> written(const std::vector<Step>& steps,
                                 const std::string& secret = "s3cr3t-of-the-server") {
  std::vector<std::string> out;
  const Clock::time_point start = Clock::now();
  Clock::time_point now = start;
  ServerLog log(
      secret,
      [&](std::string_view text) {
        EXPECT_TRUE(text.starts_with(ServerLog::kMark)) << text;
        out.emplace_back(text.substr(ServerLog::kMark.size()));
      },
      [&] { return now; });
  for (const Step& s : steps) {
    now = start + s.at;
    log.line(s.line);
  }
  log.finish();
  return out;
}

std::vector<Step> burst(int n, Clock::duration at, const std::string& prefix) {
  std::vector<Step> steps;
  for (int i = 1; i <= n; ++i) steps.push_back({at, prefix + std::to_string(i)});
  return steps;
}

TEST(ServerLog, RepeatsAreCountedAndToldOnce) {
  EXPECT_EQ(written({{0s, "a"}, {0s, "a"}, {0s, "a"}, {0s, "b"}, {0s, "a"}}),
            (std::vector<std::string>{"a", "last line repeated 2 times", "b", "a"}));
  // What is still counted at the end is told then.
  EXPECT_EQ(written({{0s, "a"}, {0s, "a"}}),
            (std::vector<std::string>{"a", "last line repeated 1 time"}));
  // The server's own time in front is dropped: the log has its own.
  EXPECT_EQ(written({{0s, "2026-12-15T22:14:50.896Z\tWARN\tlivekit\tcould not read"},
                     {0s, "2026-12-15T22:14:51.003Z\tWARN\tlivekit\tcould not read"},
                     {0s, "2026-12-15 not a time of day"}}),
            (std::vector<std::string>{"WARN\tlivekit\tcould not read",
                                      "last line repeated 1 time", "2026-12-15 not a time of day"}));
  // A storm of one line is a single line and its count.
  std::vector<Step> storm(100000, {0s, "could not read packet"});
  EXPECT_EQ(written(storm), (std::vector<std::string>{"could not read packet",
                                                      "last line repeated 99999 times"}));
}

TEST(ServerLog, LinesPastTheRateAreLeftOutAndCounted) {
  auto steps = burst(25, 0s, "x");  // 20 pass, 5 are left out
  steps.push_back({0s, "x25"});     // a repeat of a line left out is left out too
  auto later = burst(3, 10s, "y");  // ten seconds later, ten more may pass
  steps.insert(steps.end(), later.begin(), later.end());
  auto want = std::vector<std::string>();
  for (int i = 1; i <= 20; ++i) want.push_back("x" + std::to_string(i));
  want.push_back("6 lines left out");
  want.insert(want.end(), {"y1", "y2", "y3"});
  EXPECT_EQ(written(steps), want);

  // Past the burst, one line a second.
  steps = burst(20, 0s, "x");
  steps.push_back({500ms, "half a second on"});
  steps.push_back({1500ms, "a second and a half on"});
  steps.push_back({1600ms, "too soon"});
  auto got = written(steps);
  ASSERT_EQ(got.size(), 23u);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 20, got.end()),
            (std::vector<std::string>{"1 line left out", "a second and a half on",
                                      "1 line left out"}));
}

TEST(ServerLog, NoSecretOrAccessTokenIsWritten) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJicmlkZ2UifQ.c2lnbmF0dXJlLW9mLXRoZS10b2tlbg";
  EXPECT_EQ(written({{0s, "keys: R42abcdefghi: s3cr3t-of-the-server"},
                     {0s, "could not validate token " + jwt + " for room stage"}}),
            (std::vector<std::string>{"keys: R42abcdefghi: [token]",
                                      "could not validate token [token] for room stage"}));
}


// What the log gets (marks cut off) from the server's standard error as
// written, cut into lines as the program does.
std::vector<std::string> writtenFrom(const std::string& stderrBytes, const std::string& secret) {
  std::vector<std::string> out;
  ServerLog log(secret, [&](std::string_view text) {
    out.emplace_back(text.substr(ServerLog::kMark.size()));
  });
  LineSplitter split([&](std::string_view line, size_t leftOut) { log.line(line, leftOut); });
  split.feed(stderrBytes);
  split.finish();
  log.finish();
  EXPECT_EQ(log.lastLine(), out.empty() ? "" : out.back());
  return out;
}

TEST(ServerLog, SecretsAreMaskedInWholeLinesBeforeTheyAreCut) {
  const std::string secret = "Vq3sXn7bT0yKcR2mW8pL5hJ4dF6gA1zE9uN3oI7rB2x";  // 43 like the real one
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJicmlkZ2UifQ.c2lnbmF0dXJlLW9mLXRoZS10b2tlbg";
  const std::string x4080(4080, 'x'), x5000(5000, 'x'), x100k(100000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a secret across the 4 KiB mark", x4080 + secret + "\nnext\n", {x4080 + "[token]", "next"}},
      {"a token across it", x4080 + " " + jwt + "\n", {x4080 + " [token]"}},
      {"a secret past the cut", x4080 + "yyyyyyyyyyyyyyyy" + secret + x5000.substr(0, 1941) + "\n",
       {x4080.substr(0, 4074) + " [1970 bytes left out]"}},
      {"a secret in the part cut off",
       x5000 + secret + "\n",
       {x5000.substr(0, 4074) + " [933 bytes left out]"}},
      {"a line past the most the reader keeps", secret + x100k + "\n",
       {"[token]" + std::string(4065, 'x') + " [95935 bytes left out]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = writtenFrom(c.bytes, secret);
    EXPECT_EQ(got, c.want);
    for (const std::string& line : got) {
      EXPECT_LE(line.size(), ServerLog::kMaxText);
      // Not even its first or last eight characters.
      EXPECT_EQ(line.find(secret.substr(0, 8)), std::string::npos);
      EXPECT_EQ(line.find(secret.substr(secret.size() - 8)), std::string::npos);
      EXPECT_EQ(line.find(jwt.substr(0, 12)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ambrel
