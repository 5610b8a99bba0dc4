// A request head as the engine completes it, and the smuggling guards that refuse one; the
// hop-by-hop fields a proxy removes.
#include <gtest/gtest.h>

#include <string>

#include "engine/http_head.h"

namespace velquor::engine {
namespace {

// Runs literal HTTP heads through the request parser and then buildRequest, and checks the
// finished request or the refusal. build() takes one head through both steps and records in Built
// how far it got, so the accepting test demands both flags while the refusing test only demands
// that they are not both set. The hop-by-hop test needs no parser: it fills a header map by hand
// and checks which fields are left.
struct Built {
  bool parsed = false;  // the parser took the head
  bool ok = false;      // buildRequest accepted it
  http::Request request;
};

// The parser is constructed on b.request.header and buildRequest completes the same b.request, so
// both steps must share one Built. A head that fails to parse never reaches buildRequest and
// leaves ok false.
Built build(const std::string& head) {
  Built b;
  RequestParser parser(b.request.header, 65536);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(asio::buffer(head), ec);
  b.parsed = !ec && parser.is_header_done();
  if (b.parsed) b.ok = buildRequest(parser, false, "10.0.0.5:4321", b.request);
  return b;
}

// The rows fix the less obvious results: %20 is decoded in the path, the query loses its '?', an
// authority in the target (other:8080) beats the Host field, and contentLength is -1 for a chunked
// body but 0 when no body is announced.
TEST(BuildRequest, CompletesTheRequestFromItsHead) {
  struct Case {
    const char* name;
    std::string head;
    std::string host, path, rawQuery;
    int64_t contentLength;
  } cases[] = {
      {"origin form", "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "h", "/a b", "x=1", 0},
      {"length", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "h", "/p", "", 5},
      {"chunked", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "h", "/p", "", -1},
      {"absolute form", "GET http://other:8080/q?k HTTP/1.1\r\nHost: h\r\n\r\n", "other:8080", "/q", "k", 0},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "", "/", "", 0},
  };
  for (const auto& c : cases) {
    auto b = build(c.head);
    ASSERT_TRUE(b.parsed && b.ok) << c.name;
    EXPECT_EQ(b.request.host, c.host) << c.name;
    EXPECT_EQ(b.request.path, c.path) << c.name;
    EXPECT_EQ(b.request.rawQuery, c.rawQuery) << c.name;
    EXPECT_EQ(b.request.contentLength, c.contentLength) << c.name;
    EXPECT_FALSE(b.request.header.has("Host")) << c.name << ": the host is taken out of the fields";
    EXPECT_EQ(b.request.remoteAddr, "10.0.0.5:4321") << c.name;
  }
}

// Repeated lengths are refused even when they agree, as with 1 and 1 here.
TEST(BuildRequest, RefusesAmbiguousFramingAndHosts) {
  const std::pair<const char*, std::string> refused[] = {
      {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n"},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"a coding before chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
      {"signed length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\n"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n"},
      {"broken escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto& [name, head] : refused) {
    auto b = build(head);
    // Refused by the parser or by the guards: either way the request never goes on.
    EXPECT_FALSE(b.parsed && b.ok) << name;
  }
}

TEST(HopByHop, RemovesTheFixedSetAndWhatConnectionNames) {
  http::HeaderMap h;
  for (const char* name : {"Connection", "Keep-Alive", "Proxy-Connection", "Te", "Trailer", "Transfer-Encoding",
                           "Upgrade", "Proxy-Authorization", "X-Named", "X-Kept", "Content-Type"})
    h.add(name, "v");
  // The field was added as X-Named but is named here in lower case, so the removal has to ignore
  // case.
  h.set("Connection", "x-named, close");
  removeHopByHop(h);
  std::string left;
  for (const auto& f : h.fields()) left += f.name + ";";
  EXPECT_EQ(left, "X-Kept;Content-Type;");

  // Tokens are compared whole and without regard to case, after the spaces and tabs around them
  // are dropped.
  EXPECT_TRUE(headerHasToken("keep-alive ,\tUpgrade", "upgrade"));
  EXPECT_FALSE(headerHasToken("upgraded", "upgrade"));
}

}  // namespace
}  // namespace velquor::engine
