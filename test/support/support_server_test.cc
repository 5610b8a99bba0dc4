/*
 * Checks the token test, the path rewriting and the request routing of the support server without
 * opening a socket. The router is driven through a fake exchange that records the status in
 * memory, while the registered handlers only note which of them ran.
 */
#include "support/support_server.h"

#include <gtest/gtest.h>

#include "support/router.h"

namespace velquor::support {
namespace {

TEST(TokenMatches, ExactBytesOnly) {
  EXPECT_TRUE(tokenMatches("s3cret", "s3cret"));
  for (const char* other : {"s3cre", "s3cret ", "S3cret", ""}) EXPECT_FALSE(tokenMatches(other, "s3cret")) << other;
  http::Request r;
  r.header.add("Authorization", "Bearer ");
  // The header carries an empty token, which would equal the empty configured one; a plain
  // comparison would let it in.
  EXPECT_FALSE(hasValidToken(r, "")) << "no configured token admits nobody";
}

// The prefix is cut without requiring a slash after it, and the remainder is given a leading slash
// if it lacks one: "proxyx" leaves "x", which becomes "/x". Other paths pass unchanged.
TEST(StripTestingProxyPrefix, RoutesTheRemainder) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/v1/gateway/testing/proxy/orders/7", "/orders/7"},
      {"/api/v1/gateway/testing/proxy", "/"},
      {"/api/v1/gateway/testing/proxyx", "/x"},
      {"/elsewhere", "/elsewhere"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stripTestingProxyPrefix(in), want) << in;
}

// Holds request and response in memory. Forwarding, pausing and waking do nothing, as the handlers
// in these tests use none of them.
struct FakeExchange final : http::Exchange {
  struct Writer final : http::ResponseWriter {
    http::HeaderMap& header() override { return h; }
    void writeHeader(int code) override { status = code; }
    base::Status write(std::string_view d) override {
      body += d;
      return {};
    }
    http::HeaderMap h;
    // Zero means that no status was written, which is what the router cases expect when a handler
    // ran.
    int status = 0;
    std::string body;
  } w;
  http::Request r;
  http::Request& request() override { return r; }
  http::ResponseWriter& writer() override { return w; }
  void forward(const http::ReverseProxy&, http::ResponseWriter&, http::ForwardDone&) override {}
  void pause(http::Pause&) override {}
  void wake() override {}
};

// A pattern ending in a slash covers the subtree, others match exactly, and GET also serves HEAD.
// The more specific path wins before the method is looked at, so GET /api/swap is a 405 and does
// not fall back to /api/.
TEST(Router, MostSpecificPatternAndMethodRules) {
  Router router;
  std::string hit;
  router.handle("GET /healthz", [&](http::Exchange&) { hit = "healthz"; });
  router.handle("/api/", [&](http::Exchange&) { hit = "api subtree"; });
  router.handle("/api/testing/", [&](http::Exchange&) { hit = "testing subtree"; });
  router.handle("POST /api/swap", [&](http::Exchange&) { hit = "swap"; });
  struct Case {
    const char* method;
    const char* path;
    const char* hit;
    int status;
  };
  const Case cases[] = {
      {"GET", "/healthz", "healthz", 0},        {"HEAD", "/healthz", "healthz", 0},
      {"POST", "/healthz", "", 405},            {"GET", "/healthz/x", "", 404},
      {"DELETE", "/api/x", "api subtree", 0},   {"GET", "/api/testing/x", "testing subtree", 0},
      {"POST", "/api/swap", "swap", 0},         {"GET", "/api/swap", "", 405},
      {"GET", "/api", "", 404},
  };
  for (const auto& c : cases) {
    FakeExchange ex;
    ex.r.method = c.method;
    ex.r.path = c.path;
    // Cleared so that a 404 or 405 case can't pass or fail on the previous case's handler.
    hit.clear();
    router.serve(ex);
    EXPECT_EQ(hit, c.hit) << c.method << " " << c.path;
    EXPECT_EQ(ex.w.status, c.status) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace velquor::support
