/*
 * Checks request reading and answer writing on strings alone, with no socket. The reading tests
 * hand a whole request to parse, which runs feed over a fresh RequestParser and gathers what came
 * out; one test drives the parser itself, to split a request over two reads. The limits are tried
 * at or below the bound and beyond it. The answer tests compare the full bytes, so header order
 * and line ends count too.
 */
#include "web/http_wire.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/http_status.h"

namespace ambrel {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// Feeds wire to a parser in one piece, as bytes that have all arrived, and
// returns the parser's error (none once the request is complete).
error_code feed(RequestParser& parser, std::string_view wire) {
  error_code ec;
  // Without eager the parser stops a put at the end of the headers; with it, one call may go on
  // into the body.
  parser.eager(true);
  while (!parser.is_done()) {
    std::size_t used = parser.put(boost::asio::buffer(wire.data(), wire.size()), ec);
    if (ec) return ec;
    wire.remove_prefix(used);
    // A put that takes nothing would be offered the same bytes again, without end.
    if (used == 0) break;
  }
  return ec;
}

// After an error req holds what was read before it, and keepAlive stays false. version is then the
// parser's own: 11 if the request line was never read, not the 0 set here.
struct Parsed {
  Request req;
  error_code ec;
  int version = 0;
  bool keepAlive = false;
};

Parsed parse(std::string_view wire, const HttpServer::Limits& limits = {}) {
  Parsed out;
  RequestParser parser(out.req, limits);
  out.ec = feed(parser, wire);
  out.version = parser.version();
  // The parser can tell this only once the headers are complete, which an error may have
  // prevented.
  if (!out.ec) out.keepAlive = parser.keep_alive();
  return out;
}

TEST(RequestParserTest, ReadsTheRequestLineAndHeadersAsSent) {
  Parsed p = parse(
      "GET /status.json?room=r1&x=%20 HTTP/1.1\r\n"
      "Host: 127.0.0.1:4457\r\n"
      "x-Odd-CASE: a  b\tc\r\n"
      "Host: second\r\n"
      "\r\n");
  ASSERT_FALSE(p.ec) << p.ec.message();
  EXPECT_EQ(p.req.method, "GET");
  EXPECT_EQ(p.req.target, "/status.json?room=r1&x=%20");
  // The path ends before the "?", while target keeps the query, with %20 still encoded.
  EXPECT_EQ(p.req.path, "/status.json");
  EXPECT_EQ(p.req.query(), "room=r1&x=%20");
  // Both Host fields stay, in the order sent and with their names' case; the lookup below ignores
  // case and gives the first.
  EXPECT_EQ(p.req.headers, (HeaderList{{"Host", "127.0.0.1:4457"},
                                       {"x-Odd-CASE", "a  b\tc"},
                                       {"Host", "second"}}));
  EXPECT_EQ(p.req.header("host"), "127.0.0.1:4457");
  EXPECT_EQ(p.req.header("X-ODD-case"), "a  b\tc");
  EXPECT_EQ(p.req.header("Missing"), "");
  EXPECT_TRUE(p.req.body.empty());
  EXPECT_EQ(p.version, 11);
  EXPECT_TRUE(p.keepAlive);
}

TEST(RequestParserTest, TellsTheVersionAndWhetherToKeepTheConnection) {
  Parsed old = parse("GET / HTTP/1.0\r\n\r\n");
  ASSERT_FALSE(old.ec) << old.ec.message();
  EXPECT_EQ(old.version, 10);
  EXPECT_FALSE(old.keepAlive);

  // HTTP/1.0 closes unless asked to stay open, HTTP/1.1 the other way round, so each version is
  // tried with the header that reverses its default.
  Parsed kept = parse("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_FALSE(kept.ec) << kept.ec.message();
  EXPECT_TRUE(kept.keepAlive);

  Parsed closing = parse("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_FALSE(closing.ec) << closing.ec.message();
  EXPECT_EQ(closing.version, 11);
  EXPECT_FALSE(closing.keepAlive);
}

TEST(RequestParserTest, ReadsABodyUpToTheLimit) {
  HttpServer::Limits limits;
  limits.bodyBytes = 10;
  // The body is exactly 10 bytes: only more than bodyBytes is refused.
  Parsed p = parse("POST /pair HTTP/1.1\r\nContent-Length: 10\r\n\r\ncode=12345", limits);
  ASSERT_FALSE(p.ec) << p.ec.message();
  EXPECT_EQ(p.req.method, "POST");
  EXPECT_EQ(p.req.body, "code=12345");

  // Chunks declare no total, so the running count in on_body_impl decides: 4 + 6 = 10 still fits.
  Parsed chunked = parse(
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\ncode\r\n6\r\n=12345\r\n0\r\n\r\n",
      limits);
  ASSERT_FALSE(chunked.ec) << chunked.ec.message();
  EXPECT_EQ(chunked.req.body, "code=12345");
}

TEST(RequestParserTest, RefusesABodyOverTheLimit) {
  HttpServer::Limits limits;
  limits.bodyBytes = 10;
  // Declared too long: refused before a byte of it is read.
  EXPECT_EQ(parse("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", limits).ec,
            http::error::body_limit);
  // Chunks that add up to too much.
  Parsed chunked = parse(
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\ncode=1\r\n5\r\n23456\r\n0\r\n\r\n",
      limits);
  EXPECT_EQ(chunked.ec, http::error::body_limit);
  // The second chunk would make 6 + 5 = 11, so it is refused whole and the body keeps just the
  // first.
  EXPECT_EQ(chunked.req.body, "code=1");
}

TEST(RequestParserTest, RefusesTooManyOrTooLongHeaders) {
  HttpServer::Limits limits;
  limits.headerFields = 2;
  // Two fields fill the limit; a third finds two already stored and fails.
  EXPECT_FALSE(parse("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", limits).ec);
  EXPECT_EQ(parse("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", limits).ec,
            http::error::header_limit);

  HttpServer::Limits small;
  // The request line takes 16 bytes and the field 1 + 100 + 4 = 105, far over 64.
  small.headerBytes = 64;
  EXPECT_EQ(parse("GET / HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n", small).ec,
            http::error::header_limit);
}

TEST(RequestParserTest, HeadersAreKeptUnder16KiBUnlessToldOtherwise) {
  // Request line, one header line of n bytes in all, and the empty line.
  auto withHeaderLine = [](std::size_t n) {
    return "GET / HTTP/1.1\r\nX: " + std::string(n - 6, 'a') + "\r\n\r\n";
  };
  EXPECT_FALSE(parse(withHeaderLine(15 << 10)).ec);
  EXPECT_EQ(parse(withHeaderLine(17 << 10)).ec, http::error::header_limit);
  // The request line counts: a long target and a long header line, each
  // under the limit alone, are over it together.
  std::string target = "/" + std::string(10 << 10, 'a');
  EXPECT_FALSE(parse("GET " + target + " HTTP/1.1\r\n\r\n").ec);
  std::string field = "X: " + std::string(10 << 10, 'b') + "\r\n";
  // The request line is 10256 bytes and the field 10245, so together 20501, over the 16384 of 16
  // KiB.
  EXPECT_EQ(parse("GET " + target + " HTTP/1.1\r\n" + field + "\r\n").ec,
            http::error::header_limit);
  // So do the fields taken in an earlier read.
  HttpServer::Limits limits;
  // The parser keeps references to req and limits, so both are declared before it and outlive it.
  Request req;
  RequestParser split(req, limits);
  // Each field counts as 6149 bytes. With the request line's 16, two make 12314 and fit; the third
  // makes 18463 and does not.
  field = "X: " + std::string(6 << 10, 'b') + "\r\n";
  std::string wire = "GET / HTTP/1.1\r\n" + field + field;
  error_code ec;
  std::size_t used = split.put(boost::asio::buffer(wire), ec);
  // Here need_more is no failure: the bytes ran out before the empty line that ends the headers.
  ASSERT_EQ(ec, http::error::need_more);
  // The parser may leave the tail of a read untaken, so what follows used must come again, ahead
  // of the new bytes.
  wire = wire.substr(used) + field + "\r\n";
  split.put(boost::asio::buffer(wire), ec);
  EXPECT_EQ(ec, http::error::header_limit);
}

TEST(RequestParserTest, ABrokenRequestIsAnErrorOfTheParser) {
  error_code ec = parse("NOT HTTP AT ALL\r\n\r\n").ec;
  ASSERT_TRUE(ec);
  // Only the category is compared, so any of Beast's HTTP errors will do; bad_value merely serves
  // to name it.
  EXPECT_EQ(ec.category(), make_error_code(http::error::bad_value).category());
}

TEST(WireTest, AnAnswerCarriesItsLengthAndTheConnectionsFate) {
  Response res;
  res.status = 200;
  res.setContent("hi", "text/plain");
  res.set("Content-Length", "999");  // the server's own length wins
  res.set("connection", "upgrade");  // and so does its Connection
  res.set("X-Extra", "1");

  // Across these four calls only the Connection line changes. Staying open is the default of
  // HTTP/1.1 and goes unsaid, but must be stated to an HTTP/1.0 client; closing is stated to both.
  EXPECT_EQ(serializeResponse(res, false, true, 11),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Extra: 1\r\n"
            "Content-Length: 2\r\n\r\nhi");
  EXPECT_EQ(serializeResponse(res, false, false, 11),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Extra: 1\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\nhi");
  EXPECT_EQ(serializeResponse(res, false, true, 10),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Extra: 1\r\n"
            "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nhi");
  EXPECT_EQ(serializeResponse(res, false, false, 10),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Extra: 1\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\nhi");
}

TEST(WireTest, TheAnswerToHeadHasTheLengthButNoBody) {
  Response res;
  res.status = 404;
  res.body = "gone";
  // The length is that of "gone", 4, as a GET would have it, though the body is left out.
  EXPECT_EQ(serializeResponse(res, true, true, 11),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\n");
}

TEST(WireTest, AStreamedAnswerHasNoLengthAndEndsTheConnection) {
  Response res;
  res.status = 200;
  res.set("Content-Type", "audio/ogg");
  // Must be dropped: a client would stop after 5 bytes, whereas the end of this stream is the end
  // of the connection.
  res.set("Content-Length", "5");
  EXPECT_EQ(streamHead(res), "HTTP/1.1 200 OK\r\nContent-Type: audio/ogg\r\nConnection: close\r\n\r\n");
}

TEST(WireTest, TheServersOwnAnswersArePlainText) {
  Response res = plainAnswer(431);
  EXPECT_EQ(res.status, 431);
  EXPECT_EQ(res.body, "431 Request Header Fields Too Large\n");
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  // plainAnswer takes its wording from reasonFor, so these phrases would also be the text of such
  // answers.
  EXPECT_EQ(reasonFor(413), "Payload Too Large");
  EXPECT_EQ(reasonFor(500), "Internal Server Error");
}

}  // namespace
}  // namespace ambrel
