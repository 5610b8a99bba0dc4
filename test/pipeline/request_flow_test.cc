/*
 * Checks the steps between matching a route and recording the result: rewriting the path, joining
 * it to the upstream URL, passing status and body to the client, and classifying how the request
 * ended. The free functions are tested with tables of inputs and results. The writer tests share a
 * fixture in which ctx->sw passes calls on to a recording writer, so that writer shows what
 * reached the engine and ctx->Event shows what was noted about the request. ctx->begin has to
 * connect the two before sw is used.
 */
#include "pipeline/request_flow.h"

#include <gtest/gtest.h>

#include <vector>

#include "pipeline/path_mapping.h"
#include "pipeline/rewrite.h"
#include "testing/fake_exchange.h"

namespace velquor::pipeline {
namespace {

// Stripping removes exactly the characters of the pattern. Taking /api/ off /api/users leaves
// users, and the prefix /v2 then gives /v2users, as no slash is put in. A path that ends up empty
// is left so, and rewriteRequest adds the slash when it joins.
TEST(RewriteRoutePath, StripsPatternThenAddsPrefix) {
  struct Case {
    const char* pattern;
    bool remove;
    const char* prefix;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/api", true, "/v2", "/api/users", "/v2/users"},
      {"/api/", true, "/v2", "/api/users", "/v2users"},
      {"/api", true, "", "/api", ""},
      {"/api", false, "/v2", "/api/users", "/v2/api/users"},
      {"/api", false, "", "/api/users", "/api/users"},
      {"/api", true, "/v2", "/api", "/v2"},
  };
  for (const auto& c : cases) {
    config::RouteSetup route;
    route.PathPattern = c.pattern;
    route.RemovePathPatternFromFinalRoute = c.remove;
    route.AddPrefixToFinalRoute = c.prefix;
    std::string path = c.path;
    rewriteRoutePath(route, path);
    EXPECT_EQ(path, c.want) << c.pattern << " " << c.path;
  }
}

// The join leaves exactly one slash between base and path: /base/ and /v2/users lose one, /base
// and v2users gain one, and an empty path gives /base/. The target's own query comes first, and
// the ampersand appears only when both sides have a query.
TEST(RewriteRequest, JoinsUpstreamPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
    const char* wantPath;
    const char* wantQuery;
  };
  const Case cases[] = {
      {"http://u:1/base", "/v2/users", "x=1", "/base/v2/users", "x=1"},
      {"http://u:1/base/", "/v2/users", "", "/base/v2/users", ""},
      {"http://u:1/base", "v2users", "", "/base/v2users", ""},
      {"http://u:1/base", "", "", "/base/", ""},
      {"http://u:1", "/users", "", "/users", ""},
      {"http://u:1?k=v", "/users", "x=1", "/users", "k=v&x=1"},
      {"http://u:1?k=v", "/users", "", "/users", "k=v"},
  };
  for (const auto& c : cases) {
    auto target = http::Url::parse(c.target);
    ASSERT_TRUE(target);
    http::Request in;
    in.host = "public.example";
    in.remoteAddr = "10.0.0.5:4321";
    http::OutboundRequest out;
    out.path = c.path;
    out.rawQuery = c.query;
    // The pair refers to in and out and does not copy them, so the results can be read from out
    // after the call.
    http::ProxyRequest pr{in, out};
    rewriteRequest(*target, false, pr);
    EXPECT_EQ(out.path, c.wantPath) << c.target << " + " << c.path;
    EXPECT_EQ(out.rawQuery, c.wantQuery) << c.target << " + " << c.query;
    EXPECT_EQ(out.host, "u:1");
    // The header stays empty unless the client's host is to be preserved. The next test passes
    // true and finds public.example in it.
    EXPECT_EQ(out.hostHeader, "");
    EXPECT_EQ(out.header.get("X-Forwarded-For"), "10.0.0.5");
    EXPECT_EQ(out.header.get("X-Forwarded-Host"), "public.example");
    EXPECT_EQ(out.header.get("X-Forwarded-Proto"), "http");
  }
}

TEST(RewriteRequest, PreserveHostAndPeerWithoutPort) {
  auto target = http::Url::parse("https://u:8443/");
  http::Request in;
  in.host = "public.example";
  in.remoteAddr = "no-port";
  in.tls = true;
  http::OutboundRequest out;
  out.path = "/x";
  out.header.add("X-Forwarded-For", "1.2.3.4");
  http::ProxyRequest pr{in, out};
  rewriteRequest(*target, true, pr);
  EXPECT_EQ(out.hostHeader, "public.example");
  EXPECT_FALSE(out.header.has("X-Forwarded-For"));
  EXPECT_EQ(out.header.get("X-Forwarded-Proto"), "https");
}

// The limit of 128 characters is inclusive. Letters, digits, hyphen, underscore and dot are
// accepted, and an empty id is refused.
TEST(SaneClientRequestID, AcceptsOnlyShortTokens) {
  EXPECT_TRUE(saneClientRequestID("abc-DEF_123.x"));
  EXPECT_TRUE(saneClientRequestID(std::string(128, 'a')));
  EXPECT_FALSE(saneClientRequestID(std::string(129, 'a')));
  for (const char* bad : {"", "a b", "a/b", "caf\xc3\xa9", "a:b"}) EXPECT_FALSE(saneClientRequestID(bad)) << bad;
}

// Reasons are matched with their exact case, so bad request is not BAD REQUEST. It gets the same
// result as an empty reason: source upstream, reason none.
TEST(Classify, MapsErrorReasons) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"BAD REQUEST", "gateway", "bad_request"},
      {"Unauthorized", "gateway", "unauthorized"},
      {"API NOT FOUND", "gateway", "route_not_found"},
      {"API UNAVAILABLE", "gateway", "upstream_unavailable"},
      {"Too many requests", "gateway", "rate_limited"},
      {"UPSTREAM ERROR", "upstream", "upstream_error"},
      {"CLIENT CANCELED", "client", "client_canceled"},
      {"INTERNAL ERROR", "gateway", "internal_error"},
      {"", "upstream", "none"},
      {"bad request", "upstream", "none"},
  };
  for (const auto& [reason, source, why] : cases) {
    auto c = Classify(reason);
    EXPECT_EQ(c.source, source) << reason;
    EXPECT_EQ(c.reason, why) << reason;
  }
  EXPECT_EQ(NormalizeMethod("PATCH"), "PATCH");
  // Methods are compared with their case too. Anything unrecognised becomes OTHER, which keeps
  // clients from creating new method values at will.
  EXPECT_EQ(NormalizeMethod("get"), "OTHER");
  EXPECT_EQ(NormalizeMethod("PROPFIND"), "OTHER");
}

// Records what reaches the engine's writer.
using test_support::RecordingWriter;

class StatusWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = acquireRequestCtx(accesslog::acquirePooledEvent());
    request.path = "/x";
    request.remoteAddr = "127.0.0.1:5000";
    // The context uses both objects after this call, so they are members of the fixture and live
    // until after TearDown.
    ctx->begin(engine, request);
  }
  void TearDown() override {
    // Read before the release, after which ctx is no longer ours.
    auto* pe = ctx->pe;
    releaseRequestCtx(ctx);
    accesslog::releasePooledEvent(pe);
  }
  RecordingWriter engine;
  http::Request request;
  RequestCtx* ctx = nullptr;
};

// The codes 100 and 103 go through to the engine without counting as the response. The 503 is the
// first final status, so it is recorded and the headers are finalised at that point. The later 200
// is still passed on but does not replace the recorded status.
TEST_F(StatusWriterTest, InformationalStatusesPassUnrecordedAndFirstFinalWins) {
  engine.headers.add("Server", "upstream/1.0");
  ctx->sw.writeHeader(100);
  ctx->sw.writeHeader(103);
  EXPECT_FALSE(ctx->sw.wrote());
  EXPECT_TRUE(engine.headers.has("Server")) << "informational statuses must not finalise the headers";
  ctx->sw.writeHeader(503);
  ctx->sw.writeHeader(200);
  EXPECT_EQ(ctx->sw.status(), 503);
  EXPECT_EQ(engine.codes, (std::vector<int>{100, 103, 503, 200}));
  EXPECT_FALSE(engine.headers.has("Server"));
  EXPECT_EQ(engine.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(engine.headers.get("X-Velquor-Request-Id"), ctx->Event->VelquorRequestID);
}

// The first write sends the missing 200 and the second does not repeat it. The sizes add up over
// both writes, 5 and 6 bytes making 11.
TEST_F(StatusWriterTest, WriteWithoutStatusSends200AndCountsBytes) {
  ASSERT_TRUE(ctx->sw.write("hello").ok());
  ASSERT_TRUE(ctx->sw.write(" world").ok());
  EXPECT_EQ(ctx->sw.status(), 200);
  EXPECT_EQ(engine.codes, (std::vector<int>{200}));
  EXPECT_EQ(ctx->Event->ResponseSizeBytes, 11);
  EXPECT_EQ(engine.body, "hello world");
}

// Unlike the other 1xx codes, 101 ends the HTTP part of the exchange, so it has to be recorded as
// the final status.
TEST_F(StatusWriterTest, SwitchingProtocolsIsFinal) {
  ctx->sw.writeHeader(101);
  EXPECT_TRUE(ctx->sw.wrote());
  EXPECT_EQ(ctx->sw.status(), 101);
}

TEST_F(StatusWriterTest, RejectWritesExactBodyAndReason) {
  // The field is there before the rejection, so finalising must replace it. Adding it again would
  // make the count below 2.
  engine.headers.add("X-Content-Type-Options", "nosniff");
  ctx->reject(404, "API NOT FOUND");
  EXPECT_EQ(engine.codes, (std::vector<int>{404}));
  EXPECT_EQ(engine.body, "API NOT FOUND");
  EXPECT_EQ(ctx->Event->ErrorReason, "API NOT FOUND");
  EXPECT_EQ(engine.headers.values("X-Content-Type-Options").size(), 1u);
}

// The flag in ProxyError decides the recorded reason: true means that the client gave up. The
// status is 502 either way, and no body is written for a client that has left.
TEST_F(StatusWriterTest, ProxyErrorHandlerTellsCancellationFromUpstreamFailure) {
  proxyErrorHandler(ctx->sw, request, http::ProxyError{true, "context canceled"});
  EXPECT_EQ(ctx->Event->ErrorReason, "CLIENT CANCELED");
  EXPECT_EQ(ctx->sw.status(), 502);
  EXPECT_EQ(engine.body, "");

  // This writer is not the status writer of a context, and the handler still has to answer on it
  // with 502.
  RecordingWriter other;
  proxyErrorHandler(other, request, http::ProxyError{false, "connect: refused"});
  EXPECT_EQ(other.codes, (std::vector<int>{502}));
}

TEST_F(StatusWriterTest, OutcomeTakesLimitReasonAndUnmatchedPath) {
  ctx->Event->ErrorReason = "Too many requests";
  // The error text alone would classify as rate_limited. A limit reason on the context takes its
  // place, which tells a spent quota from a rate limit although both send the same text.
  ctx->limitReason = "quota_exceeded";
  ctx->Event->RequestMethod = "GET";
  auto o = buildOutcome(*ctx, nullptr, nullptr);
  EXPECT_EQ(o.Source, "gateway");
  EXPECT_EQ(o.Reason, "quota_exceeded");
  // The path is reported only when no route was matched, which the null route stands for. With a
  // route given, the same request reports an empty path.
  EXPECT_EQ(o.UnmatchedPath, "/x");
  config::RouteSetup route;
  EXPECT_EQ(buildOutcome(*ctx, &route, nullptr).UnmatchedPath, "");
}

}  // namespace
}  // namespace velquor::pipeline
