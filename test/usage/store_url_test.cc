// The usage store setting: what each form means, and the malformed ones refused.

#include <gtest/gtest.h>

#include "usage/store_url.h"

namespace velquor::usage {
namespace {

TEST(StoreUrl, MemoryAndEmptyKeepTheInMemoryLimiters) {
  for (const char* text : {"", "memory"}) {
    auto parsed = ParseUsageStoreUrl(text, "");
    ASSERT_TRUE(parsed) << text;
    EXPECT_FALSE(*parsed) << text;
  }
}

TEST(StoreUrl, RedisForms) {
  struct Case {
    const char* text;
    bool tls, cluster;
    std::vector<std::pair<std::string, std::string>> nodes;
    const char* user;
    const char* password;
    int db;
    const char* described;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380", false, false, {{"127.0.0.1", "6380"}}, "", "", 0, "redis://127.0.0.1:6380"},
      {"redis://cache", false, false, {{"cache", "6379"}}, "", "", 0, "redis://cache:6379"},
      {"redis://u:p%40ss@cache:1/3", false, false, {{"cache", "1"}}, "u", "p@ss", 3, "redis://cache:1/3"},
      {"redis://:secret@[::1]:7000", false, false, {{"::1", "7000"}}, "", "secret", 0, "redis://[::1]:7000"},
      {"redis://secret@cache", false, false, {{"cache", "6379"}}, "", "secret", 0, "redis://cache:6379"},
      {"rediss://cache:6390", true, false, {{"cache", "6390"}}, "", "", 0, "rediss://cache:6390"},
      {"redis+cluster://a:1,b:2,c", false, true, {{"a", "1"}, {"b", "2"}, {"c", "6379"}}, "", "", 0,
       "redis+cluster://a:1,b:2,c:6379"},
      {"rediss+cluster://a:1", true, true, {{"a", "1"}}, "", "", 0, "rediss+cluster://a:1"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseUsageStoreUrl(c.text, "");
    ASSERT_TRUE(parsed) << c.text << " -> " << parsed.error();
    const auto& out = *parsed;
    ASSERT_TRUE(out) << c.text;
    EXPECT_EQ(out->tls, c.tls) << c.text;
    EXPECT_EQ(out->cluster, c.cluster) << c.text;
    ASSERT_EQ(out->nodes.size(), c.nodes.size()) << c.text;
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      EXPECT_EQ(out->nodes[i].host, c.nodes[i].first) << c.text;
      EXPECT_EQ(out->nodes[i].port, c.nodes[i].second) << c.text;
    }
    EXPECT_EQ(out->user, c.user) << c.text;
    EXPECT_EQ(out->password, c.password) << c.text;
    EXPECT_EQ(out->db, c.db) << c.text;
    EXPECT_EQ(out->describe(), c.described) << c.text;
  }
}

TEST(StoreUrl, PasswordFromTheEnvironmentUnlessTheUrlHasOne) {
  auto fromEnv = ParseUsageStoreUrl("redis://cache", "from-env");
  ASSERT_TRUE(fromEnv && *fromEnv);
  EXPECT_EQ((*fromEnv)->password, "from-env");
  auto inUrl = ParseUsageStoreUrl("redis://:in-url@cache", "from-env");
  ASSERT_TRUE(inUrl && *inUrl);
  EXPECT_EQ((*inUrl)->password, "in-url");
}

TEST(StoreUrl, MalformedValuesAreRefusedWithoutEchoingThePassword) {
  const char* bad[] = {
      "redis",                     // no scheme
      "http://cache:6379",         // another scheme
      "redis://",                  // no host
      "redis://cache:0",           // port out of range
      "redis://cache:70000",       //
      "redis://cache:63x9",        //
      "redis://cache/abc",         // database not a number
      "redis://cache/-1",          //
      "redis://a:1,b:2",           // several hosts without cluster
      "redis+cluster://a:1/2",     // a cluster has database 0 only
      "redis://[::1:6379",         // unclosed bracket
      "redis://cache?db=1",        // query
      "redis://:p%zz@cache",       // broken escape
      "redis://a:1,,b:2",          // empty host in the list
  };
  for (const char* text : bad) {
    auto parsed = ParseUsageStoreUrl(text, "");
    ASSERT_FALSE(parsed) << text;
    const std::string& err = parsed.error();
    EXPECT_TRUE(err.starts_with("invalid usage store: ")) << text << " -> " << err;
    EXPECT_EQ(err.find("p%zz"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace velquor::usage
