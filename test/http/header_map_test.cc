#include "http/header_map.h"

#include <gtest/gtest.h>

#include "http/url.h"

namespace velquor::http {
namespace {

TEST(CanonicalHeaderKey, UpperCasesWordStarts) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"X-VELQUOR-ID", "X-Velquor-Id"}, {"x_user_id", "X_user_id"},
      {"a b", "a b"},                   {"", ""},                         {"-x", "-X"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want) << in;
}

TEST(HeaderMap, MultiValuedOperations) {
  HeaderMap h;
  h.add("set-cookie", "a=1");
  h.add("Accept", "*/*");
  h.add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.values("Set-Cookie").size(), 2u);
  EXPECT_EQ(h.get("set-cookie"), "a=1");
  h.set("Set-Cookie", "c=3");
  ASSERT_EQ(h.values("Set-Cookie").size(), 1u);
  EXPECT_EQ(h.get("Set-Cookie"), "c=3");
  h.setValues("Set-Cookie", {"x=1", "y=2"});
  EXPECT_EQ(h.values("Set-Cookie").size(), 2u);
  h.addCanonical("X_raw", "1");
  h.eraseExact("X_Raw");
  EXPECT_TRUE(h.has("X_raw"));
  h.eraseExact("X_raw");
  EXPECT_FALSE(h.has("X_raw"));
  h.del("accept");
  EXPECT_FALSE(h.has("Accept"));
}

TEST(Url, ParsesUpstreamURLsAndEscapesPaths) {
  auto u = Url::parse("HTTPS://[::1]:8443/base/a%20b?k=v");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "[::1]:8443");
  EXPECT_EQ(u->hostname(), "::1");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/base/a b");
  EXPECT_EQ(u->rawQuery, "k=v");
  EXPECT_EQ(Url::parse("http://h")->portOrDefault(), "80");
  EXPECT_EQ(escapePath("/a b/%/ü"), "/a%20b/%25/%C3%BC");
  std::string out;
  EXPECT_TRUE(unescapePath("/a%2e%2E/b", out));
  EXPECT_EQ(out, "/a../b");
  EXPECT_FALSE(unescapePath("/a%2", out));
  EXPECT_FALSE(unescapePath("/a%zz", out));
}

}  // namespace
}  // namespace velquor::http
