// Which limiters a request is checked against, in which order, and what each consumed.
#include <gtest/gtest.h>

#include <map>

#include "engine/engine.h"
#include "config/decode_yaml.h"
#include "config/parser.h"
#include "pipeline/gate.h"

namespace velquor::pipeline {
namespace {

// Takes YAML sections without their ApiVersion line, which is put in front here, and turns them
// into a gate by strict decoding, parsing and LoadConfig. Problems found on the way are recorded
// as non-fatal failures. The document is moved onward at two steps, so neither doc nor
// parsed.document may be read after its move.
std::shared_ptr<Gate> gateFor(const std::string& yaml) {
  config::GlobalSetup doc;
  auto decoded = config::DecodeYamlStrict("ApiVersion: v1Beta\n" + yaml, doc);
  EXPECT_TRUE(decoded) << decoded.error().message;
  auto parsed = config::GatewayConfigParser::Parse(std::move(doc), {}, {}, false);
  for (const auto& e : parsed.errors) ADD_FAILURE() << e.message;
  auto gate = Gate::newGate(1, false);
  EXPECT_EQ(gate->LoadConfig(std::make_shared<const config::GlobalSetup>(std::move(*parsed.document)), engine::transportFactory()).error(), "");
  return gate;
}

// Total utilization per rule name over every key: for a quota of n, each request it
// counted adds 1/n.
std::map<std::string, double> consumed(const Gate& gate) {
  std::map<std::string, double> out;
  gate.WalkLimiters([&](std::string_view rule, bool, const usage::UsageLimiter& limiter) {
    // Limiters that share a rule name are summed: q1 bound at both the global level and a server
    // gives one total covering the two.
    auto& total = out[std::string(rule)];
    limiter.ForEachUtilization([&](double u) { total += u; });
  });
  return out;
}

struct Decision {
  bool allowed;
  std::string refusedBy;  // rule name of the refusing setup
  std::string reason;
};

// Asks with one fixed key unless told otherwise, so repeated calls in a test draw on the same
// counts; another key is counted separately.
Decision ask(const Gate& gate, const std::string& routeName, std::string_view key = "203.0.113.7") {
  const auto& route = gate.cfg().ServerRoutes.at(routeName);
  const auto& server = gate.cfg().Servers.at(route.TargetServer);
  auto d = gate.Allow(&server, routeName, route, key);
  // The refusing setup is null when the request was allowed, so refusedBy and reason are both
  // empty then and limitReason is only called for a refusal.
  return {d.allowed, d.refusing ? d.refusing->ruleName : "", d.allowed ? "" : std::string(limitReason(d.refusing))};
}

// Rules without a WindowTime act as quotas, while perMinute is a rate limit. The text ends in a
// newline so that a test can append further top-level sections directly.
constexpr const char* kRules = R"(Rules:
  UsageControlRules:
    q1: {RequestCount: 1}
    q2: {RequestCount: 2}
    q3: {RequestCount: 3}
    q5: {RequestCount: 5}
    perMinute: {RequestCount: 100, WindowTime: 1m}
)";

// The q1 limiters would refuse the second request if they were consulted, so three allowed
// requests already show that only q3 decides.
TEST(GateAllow, StrictRouteUsesOnlyItsOwnLimiters) {
  auto gate = gateFor(std::string(kRules) + R"(GlobalConfig: {UsageControlRules: [q1]}
ServerConfigs: {s: {URL: 'http://127.0.0.1:1', UsageControlRules: [q1]}}
ServerRoutes: {r: {TargetServer: s, PathPattern: /r, UsageControlMode: Strict, UsageControlRules: [q3]}}
)");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ask(*gate, "r").allowed);
  auto refused = ask(*gate, "r");
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.refusedBy, "q3");
  EXPECT_EQ(refused.reason, "quota_exceeded");
  auto used = consumed(*gate);
  // Three counted requests at 1/3 each make 1.0; the refused fourth adds nothing to the limiter
  // that refused it.
  EXPECT_DOUBLE_EQ(used["q3"], 1.0);
  EXPECT_DOUBLE_EQ(used["q1"], 0.0) << "global and server limiters are never asked";
}

// The Cascade mode on the route brings in the server, and the Strict server stops the chain there.
// With q1 in play the second request would already be refused.
TEST(GateAllow, StrictServerAsksRouteThenServerNeverGlobal) {
  auto gate = gateFor(std::string(kRules) + R"(GlobalConfig: {UsageControlRules: [q1]}
ServerConfigs: {s: {URL: 'http://127.0.0.1:1', UsageControlMode: Strict, UsageControlRules: [q2]}}
ServerRoutes: {r: {TargetServer: s, PathPattern: /r, UsageControlMode: Cascade, UsageControlRules: [q5]}}
)");
  EXPECT_TRUE(ask(*gate, "r").allowed);
  EXPECT_TRUE(ask(*gate, "r").allowed);
  auto refused = ask(*gate, "r");
  EXPECT_EQ(refused.refusedBy, "q2");
  auto used = consumed(*gate);
  EXPECT_DOUBLE_EQ(used["q5"], 3.0 / 5) << "the route consumed before the server refused";
  // Stays at 2/2, since the third request was refused here and not counted.
  EXPECT_DOUBLE_EQ(used["q2"], 1.0);
  EXPECT_DOUBLE_EQ(used["q1"], 0.0);
}

// With no mode set on either level the order is global, server, route, so a refusal at the route
// comes after the other two have counted the request.
TEST(GateAllow, CascadeConsumesUpstreamLimitersBeforeARouteRefusal) {
  auto gate = gateFor(std::string(kRules) + R"(GlobalConfig: {UsageControlRules: [perMinute]}
ServerConfigs: {s: {URL: 'http://127.0.0.1:1', UsageControlRules: [q5]}}
ServerRoutes: {r: {TargetServer: s, PathPattern: /r, UsageControlRules: [q3]}}
)");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ask(*gate, "r").allowed);
  auto refused = ask(*gate, "r");
  EXPECT_EQ(refused.refusedBy, "q3");
  EXPECT_EQ(refused.reason, "quota_exceeded");
  auto used = consumed(*gate);
  EXPECT_DOUBLE_EQ(used["q5"], 4.0 / 5) << "the refused request still counted at the server";
  // The bound lies between three counted requests (3/6 = 0.5) and four (4/6, about 0.67), so it
  // holds only if the refused one was counted too.
  EXPECT_GT(used["perMinute"], 3.5 / 6) << "and at the global rate limit (4 of its 6-request burst)";
  // Another caller key starts afresh everywhere.
  EXPECT_TRUE(ask(*gate, "r", "198.51.100.1").allowed);
}

// The route lists q5 before perMinute, yet the limiters are walked and asked the other way round:
// the order follows the kind and window of the rule, not its place in the list.
TEST(GateAllow, ShorterWindowsFirstQuotasLastAndRateRefusalsNamedSo) {
  auto gate = gateFor(std::string(kRules) + R"(ServerConfigs: {s: {URL: 'http://127.0.0.1:1'}}
ServerRoutes: {r: {TargetServer: s, PathPattern: /r, UsageControlRules: [q5, perMinute]}}
)");
  std::vector<std::string> order;
  gate->WalkLimiters([&](std::string_view rule, bool isQuota, const usage::UsageLimiter&) {
    order.push_back(std::string(rule) + (isQuota ? "(quota)" : ""));
  });
  EXPECT_EQ(order, (std::vector<std::string>{"perMinute", "q5(quota)"}));
  // The rate limit's burst of six is spent before the quota of five would be: the quota
  // refuses the sixth request first, since every allowed request counts in both.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ask(*gate, "r").allowed);
  // The sixth request takes the last place in the burst of six and is then refused by q5, so it
  // has been counted by perMinute although it was not allowed.
  EXPECT_EQ(ask(*gate, "r").refusedBy, "q5");
  auto rate = ask(*gate, "r");  // the 7th: the rate limit refuses before the quota is asked
  EXPECT_EQ(rate.refusedBy, "perMinute");
  EXPECT_EQ(rate.reason, "rate_limited");
}

// A limiter belongs to the place where a rule is bound. Were q1 shared, route a would use up its
// single request and b would be refused.
TEST(GateAllow, NoRulesAllowsAndEachBindingHasItsOwnLimiter) {
  auto open = gateFor(std::string(kRules) + R"(ServerConfigs: {s: {URL: 'http://127.0.0.1:1'}}
ServerRoutes: {r: {TargetServer: s, PathPattern: /r}}
)");
  auto d = ask(*open, "r");
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.refusedBy, "");

  auto twoRoutes = gateFor(std::string(kRules) + R"(ServerConfigs: {s: {URL: 'http://127.0.0.1:1'}}
ServerRoutes:
  a: {TargetServer: s, PathPattern: /a, UsageControlRules: [q1]}
  b: {TargetServer: s, PathPattern: /b, UsageControlRules: [q1]}
)");
  EXPECT_TRUE(ask(*twoRoutes, "a").allowed);
  EXPECT_FALSE(ask(*twoRoutes, "a").allowed);
  EXPECT_TRUE(ask(*twoRoutes, "b").allowed) << "the same rule on another route is another limiter";
}

// The limit an answer reports: only where a rule that was asked reports headers; the one
// with the fewest requests left, on a tie the one that takes longer to come back (a
// quota never does), and a refusal above all.
TEST(GateAllow, ReportTakesTheRefusalOrTheLimitWithFewestLeft) {
  auto gate = gateFor(std::string(kRules) + R"(    shown: {RequestCount: 60, WindowTime: 1m, Burst: 2, ReportHeaders: true}
GlobalConfig: {UsageControlRules: [shown]}
ServerConfigs: {s: {URL: 'http://127.0.0.1:1'}}
ServerRoutes:
  cascade: {TargetServer: s, PathPattern: /cascade, UsageControlRules: [q3]}
  strict: {TargetServer: s, PathPattern: /strict, UsageControlMode: Strict, UsageControlRules: [q3]}
  later: {TargetServer: s, PathPattern: /later, UsageControlRules: [perMinute]}
)");
  struct Step {
    const char* route;
    const char* key;
    bool allowed;
    bool wanted;
    const char* reported;
    int64_t remaining;
  };
  const Step steps[] = {
      // shown has 2 left, q3 has 2 left and never comes back: q3.
      {"cascade", "a", true, true, "q3", 2},
      {"cascade", "a", true, true, "q3", 1},
      {"cascade", "a", true, true, "q3", 0},
      // shown refuses before q3 is asked.
      {"cascade", "a", false, true, "shown", 0},
      // Strict: the global rule that reports is never asked.
      {"strict", "a", true, false, "q3", 2},
      // A new caller: shown has 2 left, perMinute 5.
      {"later", "b", true, true, "shown", 2},
      // perMinute has more left, but shown is spent: its refusal is the report.
      {"later", "a", false, true, "shown", 0},
  };
  for (const auto& step : steps) {
    const auto& route = gate->cfg().ServerRoutes.at(step.route);
    LimitReport report;
    auto d = gate->Allow(&gate->cfg().Servers.at("s"), step.route, route, step.key, &report);
    SCOPED_TRACE(std::string(step.route) + " for " + step.key);
    EXPECT_EQ(d.allowed, step.allowed);
    EXPECT_EQ(report.wanted, step.wanted);
    ASSERT_NE(report.setup, nullptr);
    EXPECT_EQ(report.setup->ruleName, step.reported);
    EXPECT_EQ(report.decision.remaining, step.remaining);
    if (!d.allowed) EXPECT_EQ(report.setup, d.refusing);
  }
}

}  // namespace
}  // namespace velquor::pipeline
