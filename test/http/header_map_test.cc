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

TEST(HeaderMap, LookupsMatchNamesByTheirCanonicalForm) {
  // A stored name is found by every name with the same canonical form and by no other;
  // names that are not tokens are kept and compared as they are.
  const char* names[] = {"content-type", "Content-Type", "CONTENT-TYPE", "content-typE", "content_type", "a b",
                         "A b",          "a B",          "x-",           "X-",           "-x",           "-X",
                         "x--y",         "X--Y",         "\xc3\xa9-x",     "\xc3\x89-x",     "q",            ""};
  for (const char* stored : names) {
    HeaderMap h;
    h.add(stored, "1");
    for (const char* asked : names)
      EXPECT_EQ(h.has(asked), canonicalHeaderKey(stored) == canonicalHeaderKey(asked)) << stored << " / " << asked;
  }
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
  h.add("x-dup", "1");
  h.add("X-DUP", "2");
  h.setCanonical("X-Dup", "3");
  EXPECT_EQ(h.values("x-dup"), std::vector<std::string_view>{"3"});
  h.setCanonical("X-New", "4");
  EXPECT_EQ(h.get("x-new"), "4");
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

// Fields removed or cleared keep their storage for later fields; what the map holds must
// never show a trace of that reuse.
TEST(HeaderMap, ReusedStorageNeverLeaksOldFields) {
  auto dump = [](const HeaderMap& h) {
    std::string out;
    for (const auto& f : h.fields()) out += f.name + "=" + f.value + ";";
    return out;
  };
  HeaderMap h;
  h.add("a", "1");
  h.add("b", "a value longer than the small-string buffer");
  h.add("c", "3");
  h.add("b", "4");
  h.del("B");
  EXPECT_EQ(dump(h), "A=1;C=3;");
  h.add("d", "5");
  EXPECT_EQ(dump(h), "A=1;C=3;D=5;");
  h.set("a", "6");
  h.add("A", "7");
  h.set("a", "8");
  EXPECT_EQ(dump(h), "A=8;C=3;D=5;");
  h.eraseIf([](const HeaderField& f) { return f.name == "C"; });
  EXPECT_EQ(dump(h), "A=8;D=5;");

  HeaderMap bigger;
  for (const char* n : {"w", "x", "y", "z"}) bigger.add(n, "old");
  bigger = h;  // copy into a map with more fields than the source
  EXPECT_EQ(dump(bigger), "A=8;D=5;");
  bigger.clear();
  EXPECT_TRUE(bigger.empty());
  bigger.add("e", "9");
  EXPECT_EQ(dump(bigger), "E=9;");

  HeaderMap moved = std::move(h);
  EXPECT_EQ(dump(moved), "A=8;D=5;");
  EXPECT_TRUE(h.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
  h.add("f", "10");
  EXPECT_EQ(dump(h), "F=10;");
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
}

}  // namespace
}  // namespace velquor::http
