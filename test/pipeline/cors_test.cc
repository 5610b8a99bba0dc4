#include "pipeline/cors.h"

#include <gtest/gtest.h>

namespace velquor::pipeline {
namespace {

config::CORSRule origins(std::vector<std::string> allow) {
  config::CORSRule r;
  r.AllowOrigins = std::move(allow);
  return r;
}

TEST(CorsPolicyTest, OriginMatching) {
  struct Case {
    std::vector<std::string> allow;
    const char* origin;
    bool allowed;
  };
  const std::vector<std::string> app = {"https://app.example.com", "http://localhost:3000"};
  const std::vector<std::string> wild = {"https://*.example.com"};
  const Case cases[] = {
      {app, "https://app.example.com", true},
      {app, "HTTPS://App.Example.COM", true},          // scheme and host case-insensitively
      {app, "http://app.example.com", false},          // another scheme
      {app, "https://app.example.com:8443", false},    // another port
      {app, "https://app.example.com.evil.net", false},
      {app, "https://evilapp.example.com", false},
      {app, "https://app.example.co", false},
      {app, "https://app.example.com/", false},
      {app, "http://localhost:3000", true},
      {app, "http://localhost:30000", false},
      {app, "http://localhost", false},
      {app, "null", false},
      {app, "", false},
      {wild, "https://a.example.com", true},
      {wild, "https://A-1.Example.com", true},
      {wild, "https://a.b.example.com", false},        // exactly one label
      {wild, "https://example.com", false},            // the bare domain
      {wild, "https://.example.com", false},
      {wild, "https://evil-example.com", false},       // never a suffix match
      {wild, "https://aexample.com", false},
      {wild, "http://a.example.com", false},
      {wild, "https://a.example.com:8443", false},
      {wild, "https://a.example.com.evil.net", false},
      {wild, "https://evil.com/.example.com", false},
      {wild, "https://u@a.example.com", false},
      {wild, "https://a_b.example.com", false},
      {{"https://*.example.com:8443"}, "https://a.example.com:8443", true},
      {{"https://*.example.com:8443"}, "https://a.example.com", false},
      {{"https://app.example.com:443"}, "https://app.example.com", true},  // a default port is dropped
      {{"http://[::1]:8080"}, "http://[::1]:8080", true},
      {{"http://[::1]:8080"}, "http://[::1]:8081", false},
      {{"*"}, "https://anything.test", true},
      {{"*"}, "null", true},
      {{"*"}, "", false},                              // no Origin: not a cross-origin request
  };
  for (const auto& c : cases) {
    auto cors = CorsPolicy::compile(origins(c.allow));
    EXPECT_EQ(cors.allowsOrigin(c.origin), c.allowed) << c.origin << " against " << testing::PrintToString(c.allow);
  }
}

TEST(CorsPolicyTest, AllowOriginValueNeverStarWithCredentials) {
  auto any = CorsPolicy::compile(origins({"*"}));
  EXPECT_EQ(any.allowOriginValue("https://a.test"), "*");
  auto exact = origins({"https://a.test", "*"});
  exact.AllowCredentials = true;  // refused by check; the answer still names the origin
  EXPECT_EQ(CorsPolicy::compile(exact).allowOriginValue("https://a.test"), "https://a.test");
  EXPECT_EQ(CorsPolicy::compile(origins({"https://a.test"})).allowOriginValue("https://a.test"), "https://a.test");
}

TEST(CorsPolicyTest, MethodsAndHeaders) {
  auto rule = origins({"*"});
  auto defaults = CorsPolicy::compile(rule);
  for (const char* m : {"GET", "HEAD", "POST"}) EXPECT_TRUE(defaults.allowsMethod(m)) << m;
  for (const char* m : {"PUT", "DELETE", "get", ""}) EXPECT_FALSE(defaults.allowsMethod(m)) << m;
  EXPECT_EQ(defaults.allowMethodsValue("GET"), "GET, HEAD, POST");

  rule.AllowMethods = {"PUT", "PATCH"};
  rule.AllowHeaders = {"X-Trace", "Authorization"};
  auto listed = CorsPolicy::compile(rule);
  EXPECT_TRUE(listed.allowsMethod("PATCH"));
  EXPECT_FALSE(listed.allowsMethod("patch"));  // methods are case-sensitive
  EXPECT_TRUE(listed.allowsMethod("GET"));     // safelisted: browsers take it whatever the list says
  EXPECT_FALSE(listed.allowsMethod("DELETE"));
  EXPECT_EQ(listed.allowMethodsValue("PUT"), "PUT, PATCH");
  struct HeaderCase {
    const char* name;
    bool allowed;
  };
  for (const auto& [name, allowed] : std::initializer_list<HeaderCase>{{"x-trace", true},
                                                                        {"AUTHORIZATION", true},
                                                                        {"content-type", true},
                                                                        {"accept-language", true},
                                                                        {"x-other", false},
                                                                        {"x-trace-id", false},
                                                                        {"", false}})
    EXPECT_EQ(listed.allowsHeader(name), allowed) << name;

  rule.AllowMethods = {"*"};
  rule.AllowHeaders = {"*"};
  auto any = CorsPolicy::compile(rule);
  EXPECT_TRUE(any.allowsMethod("PROPFIND"));
  EXPECT_EQ(any.allowMethodsValue("PROPFIND"), "PROPFIND");  // named back, valid with credentials too
  EXPECT_TRUE(any.allowsHeader("x-anything"));
  EXPECT_FALSE(any.allowsHeader("x bad"));
}

TEST(CorsPolicyTest, VaryIsExtendedNeverReplaced) {
  struct Case {
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{}, {"Origin"}},
      {{"Accept-Encoding"}, {"Accept-Encoding, Origin"}},
      {{"accept-encoding, origin"}, {"accept-encoding, origin"}},
      {{"Accept", "Origin"}, {"Accept", "Origin"}},
      {{"*"}, {"*"}},
      {{""}, {"Origin"}},
  };
  for (const auto& c : cases) {
    http::HeaderMap h;
    for (const auto& v : c.before) h.add("Vary", v);
    http::mergeVary(h, "Origin");
    std::vector<std::string> got;
    for (auto v : h.values("Vary")) got.emplace_back(v);
    EXPECT_EQ(got, c.after) << testing::PrintToString(c.before);
  }
  http::HeaderMap h;
  h.add("Vary", "Access-Control-Request-Method");
  http::mergeVary(h, "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  EXPECT_EQ(h.get("Vary"), "Access-Control-Request-Method, Origin, Access-Control-Request-Headers");
}

TEST(CorsPolicyTest, PreflightIsOptionsWithOriginAndRequestedMethod) {
  struct Case {
    const char* method;
    bool origin;
    bool requestMethod;
    bool preflight;
  };
  const Case cases[] = {{"OPTIONS", true, true, true},
                        {"OPTIONS", true, false, false},
                        {"OPTIONS", false, true, false},
                        {"GET", true, true, false}};
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    if (c.origin) r.header.add("Origin", "https://a.test");
    if (c.requestMethod) r.header.add("Access-Control-Request-Method", "PUT");
    EXPECT_EQ(isCorsPreflight(r), c.preflight) << c.method << c.origin << c.requestMethod;
  }
}

}  // namespace
}  // namespace velquor::pipeline
