/*
 * Checks the configuration model without reading any YAML: which strings the enumeration wrappers
 * accept, what an absent optional flag means, what the built-in rules hold and how RulesRegistry
 * finds rules by name. The registry tests share a fixture with one entry in each rule map. Lookups
 * answer with a pointer, null when nothing matches, and the tests that care about logging run them
 * through a helper that captures standard error.
 */
#include "config/model.h"

#include <gtest/gtest.h>

#include <functional>

#include "log/log.h"

namespace velquor::config {
namespace {

TEST(EnumerationTest, KnownValuesAreExactAndCaseSensitive) {
  for (const char* v : {"All", "Custom"}) EXPECT_TRUE(HeaderCollectionMode(v).IsValid()) << v;
  for (const char* v : {"", "all", " All", "None", "Custom "}) EXPECT_FALSE(HeaderCollectionMode(v).IsValid()) << v;

  EXPECT_TRUE(UsageLimitType("RateLimit").IsValid());
  for (const char* v : {"", "Quota", "ratelimit"}) EXPECT_FALSE(UsageLimitType(v).IsValid()) << v;

  for (const char* v : {"Strict", "Cascade"}) EXPECT_TRUE(UsageControlMode(v).IsValid()) << v;
  for (const char* v : {"", "strict", "STRICT"}) EXPECT_FALSE(UsageControlMode(v).IsValid()) << v;

  for (const char* v : {"IP", "BearerToken", "CustomHeader", "HeaderXApiKey", "HeaderXAuthToken", "CustomQueryString",
                        "QueryStringApiKey"})
    EXPECT_TRUE(ClientIDCollectionMode(v).IsKnown()) << v;
  for (const char* v : {"", "ip", "Cookie", " IP"}) EXPECT_FALSE(ClientIDCollectionMode(v).IsKnown()) << v;
}

TEST(RuleDefaultsTest, AbsentOptionalFlagsMeanTrue) {
  struct Case {
    std::optional<bool> value;
    bool expected;
  };
  // Absent and explicit true must give the same answer; only an explicit false switches the
  // behaviour off.
  for (auto [value, expected] : {Case{std::nullopt, true}, Case{true, true}, Case{false, false}}) {
    EXPECT_EQ(HeaderRule{.ForwardAuthorization = value}.ShouldForwardAuthorization(), expected);
    EXPECT_EQ(HeaderRule{.ForwardCookies = value}.ShouldForwardCookies(), expected);
    EXPECT_EQ(AccessLogRule{.Enabled = value}.IsEnabled(), expected);
  }
}

TEST(RuleDefaultsTest, BuiltInRules) {
  const HeaderRule& header = defaultHeaderRule();
  EXPECT_EQ(header, HeaderRule{.Mode = "All"});
  EXPECT_TRUE(header.ShouldForwardAuthorization());
  EXPECT_TRUE(header.ShouldForwardCookies());
  EXPECT_FALSE(header.PreserveHost);
  EXPECT_EQ(defaultClientIDRule(), ClientIDRule{.Modes = {"IP"}});
  // A second call must hand back the same object, not an equal copy.
  EXPECT_EQ(&defaultHeaderRule(), &header);
}

class RulesRegistryTest : public ::testing::Test {
 protected:
  // "strip" exists only among the header rules, so looking it up as an access log rule shows that
  // the maps are kept apart.
  RulesRegistry registry{
      .HeaderRules = {{"strip", HeaderRule{.Mode = "Custom"}}},
      .ClientIDRules = {{"byKey", ClientIDRule{.Modes = {"HeaderXApiKey"}}}},
      .AccessLogRules = {{"errors", AccessLogRule{.MinStatus = 500}}},
  };

  // Runs `lookup` and returns what it wrote to the operational log.
  static std::string logged(const std::function<void()>& lookup) {
    // The logger is set up before capturing starts, so that nothing it prints during setup ends up
    // in the returned text. Json output gives the fields that the tests search for.
    log::InitLog(log::Level::Info, log::LogFormat::Json, nullptr, "", "");
    ::testing::internal::CaptureStderr();
    lookup();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(RulesRegistryTest, FindsRulesByExactName) {
  // Comparing addresses shows that the lookup returns the stored entry itself.
  EXPECT_EQ(registry.FindHeaderRule("strip"), &registry.HeaderRules.at("strip"));
  EXPECT_EQ(registry.FindClientIDRule("byKey"), &registry.ClientIDRules.at("byKey"));
  EXPECT_EQ(registry.FindAccessLogRule("errors"), &registry.AccessLogRules.at("errors"));
}

TEST_F(RulesRegistryTest, EmptyNameIsNotFoundSilently) {
  std::string out = logged([&] {
    EXPECT_EQ(registry.FindHeaderRule(""), nullptr);
    EXPECT_EQ(registry.FindClientIDRule(""), nullptr);
    EXPECT_EQ(registry.FindAccessLogRule(""), nullptr);
  });
  EXPECT_EQ(out, "");
}

TEST_F(RulesRegistryTest, UnknownNameIsNotFoundWithAWarning) {
  struct Case {
    // Hides the three different pointer types behind one bool, so that a single loop can drive all
    // the lookups.
    std::function<bool()> lookupFails;
    std::string message;
  };
  // The names are near misses: wrong letter case, a leading blank, and a name known only to
  // another map.
  const Case cases[] = {
      {[&] { return registry.FindHeaderRule("Strip") == nullptr; },
       R"("message":"gateway_config: unknown HeaderRule name \"Strip\"")"},
      {[&] { return registry.FindClientIDRule(" byKey") == nullptr; },
       R"("message":"gateway_config: unknown ClientIDRule name \" byKey\"")"},
      {[&] { return registry.FindAccessLogRule("strip") == nullptr; },
       R"("message":"gateway_config: unknown AccessLogRule name \"strip\"")"},
  };
  for (const auto& c : cases) {
    bool failed = false;
    std::string out = logged([&] { failed = c.lookupFails(); });
    EXPECT_TRUE(failed) << c.message;
    EXPECT_NE(out.find(R"("level":"warn")"), std::string::npos) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace velquor::config
