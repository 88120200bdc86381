#include "mediaserver/server_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace ambrel
