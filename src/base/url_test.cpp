#include "base/url.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace ambrel {
namespace {

TEST(QueryEscape, KeepsUnreservedAndEscapesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"Saved.", "Saved."},
      {"This computer is no longer the church's comms bridge.",
       "This+computer+is+no+longer+the+church%27s+comms+bridge."},
      {"Enter Orbel's address, starting https://",
       "Enter+Orbel%27s+address%2C+starting+https%3A%2F%2F"},
      {"", ""},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"caf\u00e9 \"&\"", "caf%C3%A9+%22%26%22"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formEscape(in), want) << in;
}

TEST(ParseQuery, DecodesInOrderAndSkipsBrokenPieces) {
  auto pairs = parseQuery("a=1&b=x+y%21&&a=2&bad=%zz&semi=1;2&flag&c=%C3%A9");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y!"}, {"a", "2"}, {"flag", ""}, {"c", "\u00e9"}};
  EXPECT_EQ(pairs, want);
  EXPECT_EQ(firstValue(pairs, "a"), "1");
  EXPECT_EQ(firstValue(pairs, "bad"), std::nullopt);
}

TEST(ParseURL, FindsTheHostPart) {
  struct Case {
    std::string text;
    std::optional<std::string> host;  // nullopt: does not parse
  };
  const Case cases[] = {
      {"http://127.0.0.1:4457", "127.0.0.1:4457"},
      {"http://127.0.0.1:4457/?msg=Saved.", "127.0.0.1:4457"},
      {"https://user:pw@localhost:4457/x#frag", "localhost:4457"},
      {"//localhost:4457/", "localhost:4457"},
      {"HTTP://LOCALHOST:4457", "LOCALHOST:4457"},
      {"http://[::1]:4457", "[::1]:4457"},
      {"null", ""},
      {"", ""},
      {"http:localhost", ""},
      {"http://127.0.0.1:abc", std::nullopt},
      {"http://local host", std::nullopt},
      {"http://a b@localhost", std::nullopt},
      {"http://%6cocalhost", std::nullopt},
      {"http://localhost/%zz", std::nullopt},
      {"http://localhost\n", std::nullopt},
      {"://localhost", std::nullopt},
      {"a:b/c", ""},
      {"1a:b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parseURL(c.text);
    ASSERT_EQ(url.has_value(), c.host.has_value()) << c.text;
    if (url) {
      EXPECT_EQ(url->host, *c.host) << c.text;
    }
  }
  EXPECT_EQ(parseURL("HTTPS://x.example")->scheme, "https");
}

TEST(HeaderHost, SplitsOffThePort) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:4457", "127.0.0.1"},
      {"localhost", "localhost"},
      {"[::1]:4457", "::1"},
      {"[::1]", "[::1]"},
      {"a:b:c", "a:b:c"},
      {"localhost:", "localhost"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(headerHost(in), want) << in;
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpace) {
  EXPECT_EQ(trimSpace(" \t ABCD-EFGH\r\n"), "ABCD-EFGH");
  EXPECT_EQ(trimSpace("\u00a0\u3000AB CD\u2009"), "AB CD");
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(OrbelAddress, AcceptsHttpsOrLoopbackHttp) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://service.example/", "https://service.example"},
      {"  HTTPS://Service.example/api/x///  ", "https://Service.example"},
      {"https://user:secret@service.example:8443/x?y=1#z", "https://service.example:8443"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://service.example", std::nullopt},
      {"http://[::1]:8080", std::nullopt},
      {"service.example", std::nullopt},
      {"https://", std::nullopt},
      {"ftp://service.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(parseOrbelAddress(typed), want) << typed;
}

TEST(SignalText, Base64UrlIsPadded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"\xfb\xff\xbf", "-_-_"},
      {std::string("\x00\xfe", 2), "AP4="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64URL(c.in, /*padded=*/true), c.want) << c.in;
  }
  EXPECT_EQ(percentEscape("Zm8="), "Zm8%3D");
  EXPECT_EQ(percentEscape("a-_b~.c"), "a-_b~.c");
  EXPECT_EQ(percentEscape("a b+\xc3\xa9"), "a%20b%2B%C3%A9");
}

TEST(SignalText, ServerAddresses) {
  struct Case {
    std::string url, host, port, path;
    bool ok;
  } cases[] = {
      {"ws://127.0.0.1:7880", "127.0.0.1", "7880", "", true},
      {"ws://127.0.0.1:7880/", "127.0.0.1", "7880", "", true},
      {"ws://media.local", "media.local", "80", "", true},
      {"ws://[::1]:7880/lk/", "::1", "7880", "/lk", true},
      {"wss://example.org", "", "", "", false},
      {"http://127.0.0.1:7880", "", "", "", false},
      {"127.0.0.1:7880", "", "", "", false},
      {"ws://:7880", "", "", "", false},
      {"ws://host:port", "", "", "", false},
      {"ws://host:99999", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto a = parseServerAddress(c.url);
    ASSERT_EQ(a.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_NE(a.error().message().find(c.url), std::string::npos);
      continue;
    }
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->path, c.path) << c.url;
  }
}

}  // namespace
}  // namespace ambrel
