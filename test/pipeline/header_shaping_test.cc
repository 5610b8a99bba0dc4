/*
 * Checks the header and path changes made on both sides of the proxy. Request headers are
 * sanitised and filtered by a rule, a trace header is continued or started anew, and response
 * headers that point at the upstream are turned into public ones. The request side works on plain
 * values. The response side runs through a pooled RequestCtx, which the fixture binds to a writer
 * and a request and then gives a route and a target, since the mapping back to public paths
 * depends on both.
 */
#include "pipeline/header_shaping.h"
#include "pipeline/trace_context.h"

#include <gtest/gtest.h>

#include "http/header_names.h"
#include "pipeline/request_flow.h"

namespace velquor::pipeline {
namespace {

http::HeaderMap headersOf(std::initializer_list<std::pair<const char*, const char*>> fields) {
  http::HeaderMap h;
  for (const auto& [n, v] : fields) h.add(n, v);
  return h;
}

// Keeps the stored order and any repeats, so comparing the result checks the order of the fields
// as well as their presence.
std::vector<std::string> names(const http::HeaderMap& h) {
  std::vector<std::string> out;
  for (const auto& f : h.fields()) out.push_back(f.name);
  return out;
}

// Reserved names are compared without regard to case. The prefix counts only with its last hyphen,
// so X-Velquor- is reserved and X-Velquor is not, and X-User-Ids shows that a full name must match
// as a whole.
TEST(HeaderNames, ReservedAndValid) {
  for (const char* n : {"x-velquor-anything", "X-Velquor-", "x-user-id", "TRUE-CLIENT-IP", "X-Authenticated-User"})
    EXPECT_TRUE(http::IsReserved(n)) << n;
  for (const char* n : {"X-Velquor", "X-User-Ids", "Accept", "X-Trace"}) EXPECT_FALSE(http::IsReserved(n)) << n;
  for (const char* n : {"X-Trace", "a!#$%&'*+-.^`|~9"}) EXPECT_TRUE(http::ValidName(n)) << n;
  // The underscore is refused although HTTP allows it in a field name. Some upstreams treat
  // underscore and hyphen alike, and X_User_Id could then pass for the reserved X-User-Id.
  for (const char* n : {"", "X_Trace", "a b", "a:b", "a/b", "a@b", "caf\xc3\xa9"}) EXPECT_FALSE(http::ValidName(n)) << n;
}

TEST(ShapeRequestHeaders, SanitisesThenAppliesRule) {
  struct Case {
    const char* label;
    config::HeaderRule rule;
    std::vector<std::string> want;
  };
  // The list names X-Trace alone, but Content-Type and X-Forwarded-For are expected to come
  // through too: a custom list does not filter those two.
  config::HeaderRule custom;
  custom.Mode = "Custom";
  custom.CustomHeadersList = {"X-Trace"};
  // With both switches off, Authorization, X-Api-Key and Cookie are all dropped. Remove takes out
  // Accept but has no effect on X-Forwarded-For, which is still in the expected list.
  config::HeaderRule noCredentials;
  noCredentials.Mode = "All";
  noCredentials.ForwardAuthorization = false;
  noCredentials.ForwardCookies = false;
  noCredentials.Remove = {"Accept", "X-Forwarded-For"};
  // Set is applied after the client's credentials are gone, so the field comes back at the end of
  // the list, and under the spelling Authorization.
  noCredentials.Set = {{"authorization", "Bearer configured"}};

  const Case cases[] = {
      {"default", config::defaultHeaderRule(),
       {"Accept", "User-Agent", "X-Trace", "Authorization", "X-Api-Key", "Cookie", "Content-Type", "X-Forwarded-For"}},
      {"custom", custom, {"X-Trace", "Content-Type", "X-Forwarded-For"}},
      {"credentials off, set restores", noCredentials,
       {"User-Agent", "X-Trace", "Content-Type", "X-Forwarded-For", "Authorization"}},
  };
  // Shaping edits the map in place, so each case starts from a fresh one. The last four fields
  // survive no rule: one has an invalid name, two are reserved, and the last is a trace header
  // sent by the client.
  for (const auto& c : cases) {
    auto h = headersOf({{"Accept", "*/*"},
                        {"User-Agent", "t"},
                        {"X-Trace", "1"},
                        {"Authorization", "Bearer client"},
                        {"X-Api-Key", "k"},
                        {"Cookie", "a=1"},
                        {"Content-Type", "text/plain"},
                        {"X-Forwarded-For", "1.2.3.4"},
                        {"X_User_Id", "spoof"},
                        {"X-User-Id", "spoof"},
                        {"x-velquor-user-id", "spoof"},
                        {"Traceparent", "00-x"}});
    shapeRequestHeaders(h, &c.rule);
    EXPECT_EQ(names(h), c.want) << c.label;
  }
  // The list of names cannot tell the configured credential from the client's, so the value is
  // checked separately.
  auto h = headersOf({{"Authorization", "Bearer client"}});
  shapeRequestHeaders(h, &noCredentials);
  EXPECT_EQ(h.get("Authorization"), "Bearer configured");
}

TEST(BuildTraceparent, KeepsValidTraceIdAndFlags) {
  const std::string trace = "0af7651916cd43dd8448eb211c80319c";
  auto kept = buildTraceparent("00-" + trace + "-b7ad6b7169203331-00");
  // The four parts have 2, 32, 16 and 2 hex digits, and three hyphens bring the length to 55. The
  // parent id therefore starts at 36, and the hyphen before the flags is at 52.
  ASSERT_EQ(kept.size(), 55u);
  EXPECT_EQ(kept.substr(0, 36), "00-" + trace + "-");
  // The parent id must change because it names the sender of this hop, while the trace id and the
  // flags carry over.
  EXPECT_NE(kept.substr(36, 16), "b7ad6b7169203331");
  EXPECT_EQ(kept.substr(52), "-00");

  // A header with any of these defects is discarded as a whole: the result has a new trace id and
  // flags 01, even where the input held a usable trace id or flags 00.
  const std::string fresh[] = {
      "",
      "00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-00",  // upper-case hex
      "01-" + trace + "-b7ad6b7169203331-00",                     // other version
      "00-" + std::string(32, '0') + "-b7ad6b7169203331-01",      // all-zero trace id
      "00-" + trace + "-0000000000000000-01",                     // all-zero parent id
      "00-" + trace + "-b7ad6b7169203331",                        // three parts
      "00-" + trace + "-b7ad6b7169203331-01-extra",               // five parts
      "00-" + trace + "-b7ad6b716920333-01",                      // short parent id
  };
  for (const auto& in : fresh) {
    auto out = buildTraceparent(in);
    ASSERT_EQ(out.size(), 55u) << in;
    EXPECT_EQ(out.substr(0, 3), "00-") << in;
    EXPECT_NE(out.substr(3, 32), trace) << in;
    EXPECT_EQ(out.substr(52), "-01") << in;
  }
  // The argument counts bytes, and each byte gives two digits, so 20 becomes 40 characters.
  EXPECT_EQ(randomHex(20).size(), 40u);
  EXPECT_NE(randomHex(16), randomHex(16));
}

// The worked example: target path /base/, pattern /api stripped, prefix /v2 added.
class PublicSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target = *http::Url::parse("http://up.internal:9000/base/");
    route.PathPattern = "/api";
    route.RemovePathPatternFromFinalRoute = true;
    route.AddPrefixToFinalRoute = "/v2";
    request.host = "public.example";
    request.remoteAddr = "10.0.0.5:1";
    ctx = acquireRequestCtx(accesslog::acquirePooledEvent());
    ctx->begin(writer, request);
    // The context holds pointers to the fixture's route and target, so a test can change route
    // later and the next call sees the change.
    ctx->route = &route;
    ctx->target = &target;
  }
  void TearDown() override {
    // The event pointer is copied out first because ctx must not be read once it has been
    // released. The event is given back by a call of its own.
    auto* pe = ctx->pe;
    releaseRequestCtx(ctx);
    accesslog::releasePooledEvent(pe);
  }
  struct NullWriter final : http::ResponseWriter {
    http::HeaderMap& header() override { return h; }
    void writeHeader(int) override {}
    base::Status write(std::string_view d) override { return {}; }
    http::HeaderMap h;
  } writer;
  http::Url target;
  config::RouteSetup route;
  http::Request request;
  RequestCtx* ctx = nullptr;
};

// The mapping undoes the request rewrite in reverse. From /base/v2/login it takes the target path,
// leaving /v2/login, then the added prefix, leaving /login, and puts the stripped pattern in front
// for /api/login. A path outside the target's, such as /other, loses nothing and still gets /api.
TEST_F(PublicSpaceTest, UpstreamToPublicPath) {
  EXPECT_EQ(ctx->upstreamToPublicPath("/base/v2/login"), "/api/login");
  EXPECT_EQ(ctx->upstreamToPublicPath("/base"), "/api");
  EXPECT_EQ(ctx->upstreamToPublicPath("/base/v2"), "/api");
  EXPECT_EQ(ctx->upstreamToPublicPath("/other"), "/api/other");
  // With nothing stripped and nothing added on the way in, only the target path is taken off, and
  // an empty rest becomes a single slash.
  route.RemovePathPatternFromFinalRoute = false;
  route.AddPrefixToFinalRoute.clear();
  EXPECT_EQ(ctx->upstreamToPublicPath("/base/"), "/");
}

TEST_F(PublicSpaceTest, RelativeLocationKeepsTheExactPublicPath) {
  // The public path is now just what follows /base, which leaves the slash handling as the thing
  // under test. Query, fragment and percent escapes have to come through unchanged.
  route.RemovePathPatternFromFinalRoute = false;
  route.AddPrefixToFinalRoute.clear();
  const std::pair<const char*, const char*> locations[] = {
      {"/base/", "/"},                 // came out as "/./"
      {"/base/?q=1#top", "/?q=1#top"},
      {"/base/a%20b/c", "/a%20b/c"},
      {"/base//evil.example/x", "/.//evil.example/x"},  // never a path that reads as an authority
      {"http://up.internal:9000/base/", "http://public.example/"},
  };
  for (const auto& [sent, want] : locations) {
    http::HeaderMap h = headersOf({{"Location", sent}});
    ctx->finalizeResponseHeaders(h);
    EXPECT_EQ(h.get("Location"), want) << sent;
  }
}

// An absolute Location counts as upstream when its host and port are the target's. The scheme is
// not compared, so the https form is rewritten as well and comes out with the public host and
// http. Values with no scheme but a host, values relative to the current path and values that do
// not parse are left as sent.
TEST_F(PublicSpaceTest, LocationAndCookiesAreRewrittenOnlyWhenTheyPointUpstream) {
  const std::pair<const char*, const char*> locations[] = {
      {"/base/v2/login?next=1", "/api/login?next=1"},
      {"http://up.internal:9000/base/v2/x?y=1#f", "http://public.example/api/x?y=1#f"},
      {"https://up.internal:9000/base/v2/x", "http://public.example/api/x"},
      {"http://up.internal:9001/base/v2/x", "http://up.internal:9001/base/v2/x"},  // another port
      {"https://other.example/base/v2/x", "https://other.example/base/v2/x"},
      {"//up.internal:9000/base/v2/x", "//up.internal:9000/base/v2/x"},
      {"login", "login"},
      {"http://[bad", "http://[bad"},
  };
  for (const auto& [sent, want] : locations) {
    http::HeaderMap h = headersOf({{"Location", sent}});
    ctx->finalizeResponseHeaders(h);
    EXPECT_EQ(h.get("Location"), want) << sent;
  }

  // The uneven spacing makes the check strict: a cookie with nothing to rewrite has to come back
  // byte for byte, which splitting and rejoining its attributes would not give.
  const char* unchanged = "sid=1;  Max-Age=5 ; Domain=other.example;Secure";
  http::HeaderMap h = headersOf({{"Set-Cookie", "a=1; Path=/base/v2; HttpOnly"},
                                 {"Set-Cookie", unchanged},
                                 {"Set-Cookie", "b=2; Domain=.UP.internal; Path=/"},
                                 {"Set-Cookie", "not a cookie"}});
  ctx->finalizeResponseHeaders(h);
  auto cookies = h.values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 4u);
  EXPECT_EQ(cookies[0], "a=1; Path=/api; HttpOnly");
  EXPECT_EQ(cookies[1], unchanged);
  // The domain matches the upstream host despite its leading dot and upper case, and it is
  // dropped, which ties the cookie to the public host. Path=/ lies outside /base, so it only gains
  // /api in front.
  EXPECT_EQ(cookies[2], "b=2; Path=/api/");
  EXPECT_EQ(cookies[3], "not a cookie");
}

// Without a target there is no upstream space to map from, so Location stays as it is. The other
// header work does not depend on the target: Server and X-Powered-By still go, and the gateway's
// own headers are still added.
TEST_F(PublicSpaceTest, RejectedRequestsRewriteNothing) {
  ctx->target = nullptr;
  http::HeaderMap h = headersOf({{"Location", "/base/v2/x"}, {"Server", "up"}, {"X-Powered-By", "php"}});
  ctx->finalizeResponseHeaders(h);
  EXPECT_EQ(h.get("Location"), "/base/v2/x");
  EXPECT_FALSE(h.has("Server"));
  EXPECT_FALSE(h.has("X-Powered-By"));
  EXPECT_EQ(h.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h.get("X-Velquor-Request-Id").size(), 36u);
}

}  // namespace
}  // namespace velquor::pipeline
