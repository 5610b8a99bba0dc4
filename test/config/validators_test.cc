// Each validator driven by small documents to its exact findings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "config/decode_yaml.h"
#include "config/forward_policy.h"
#include "config/parser.h"
#include "config/pool_settings.h"
#include "config/read_file_in_root.h"

namespace velquor::config {
namespace {

using Validator = std::function<void(GlobalSetup&, Findings&, Findings&, bool)>;

// One expected finding: its kind (nullptr when it wraps none) and its message.
struct Expected {
  // Compared by address, so a row must name the very object that the validator reports; another
  // kind with the same text does not match.
  const ProblemKind* kind;
  std::string message;
  // Lets EXPECT_EQ compare whole vectors, which checks the number and the order of the findings
  // along with their content.
  bool operator==(const Expected&) const = default;
};
// GoogleTest prints through this operator when a comparison fails. The tag shows only whether a
// kind is set, so if two lists print alike but differ, the kinds are different objects.
std::ostream& operator<<(std::ostream& os, const Expected& e) {
  return os << (e.kind ? "[kind] " : "[no kind] ") << e.message;
}

// One row of a validator's table. Errors and warnings are listed apart because the validators fill
// two separate lists, and both are compared in full: a finding that a row does not list makes it
// fail.
struct Case {
  std::string name;
  std::string yaml;  // the document's sections; ApiVersion is added
  bool warnings;     // collectWarnings
  std::vector<Expected> errors;
  std::vector<Expected> warns;
  // Left as nullptr where the findings say enough; run() tests it before calling.
  std::function<void(const GlobalSetup&)> stored = nullptr;  // checks the normalised document
};

std::vector<Expected> described(const Findings& findings) {
  std::vector<Expected> out;
  for (const auto& f : findings) out.push_back({f.kind, f.message});
  return out;
}

// A decoding failure is reported but does not end the test: the document is returned as far as it
// was filled, and the validator still runs on it. When a row fails here, look at this message
// first, as the differences in findings after it may only be its result.
GlobalSetup decode(const std::string& sections) {
  GlobalSetup doc;
  auto decoded = DecodeYamlStrict("ApiVersion: v1Beta\n" + sections, doc);
  EXPECT_TRUE(decoded) << decoded.error().message;
  return doc;
}

// Drives one validator through its table. Each row gets a freshly decoded document, because
// validators rewrite what they are given, for example by trimming names, and one row must not see
// the changes of another.
void run(const Validator& validate, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // All rows fail on the same source lines, so the row's name has to be added to the messages to
    // tell them apart.
    SCOPED_TRACE(c.name);
    GlobalSetup doc = decode(c.yaml);
    Findings errors, warnings;
    // The validator is called on its own and not through Parse, so the findings of other
    // validators do not mix into the row.
    validate(doc, errors, warnings, c.warnings);
    EXPECT_EQ(described(errors), c.errors);
    EXPECT_EQ(described(warnings), c.warns);
    // Every finding that wraps a kind starts with the kind's text.
    for (const auto* list : {&errors, &warnings})
      for (const auto& f : *list)
        if (f.kind) {
          EXPECT_TRUE(f.message.starts_with(f.kind->text)) << f.message;
        }
    // Runs after the validator, and so sees the values that it stored and not the ones in the
    // YAML.
    if (c.stored) c.stored(doc);
  }
}

// A server and a route that the rule cases bind to.
constexpr const char* kServerAndRoute = "ServerConfigs: {s: {URL: 'http://127.0.0.1:1'}}\n"
                                        "ServerRoutes: {r: {TargetServer: s, PathPattern: /r}}\n";

// Builds a document in which the server, the route and the global section can each name a rule.
// The server and route parts are pasted into the middle of a flow map and must start with a comma,
// as in ", HeaderRule: nope". The global part is the whole content of its map and must not. The
// rules part has to be empty or end with a line break, because the next key starts right after it.
std::string withBindings(const std::string& rules, const std::string& serverBinding, const std::string& routeBinding,
                         const std::string& global = "") {
  std::string doc = rules + "ServerConfigs: {s: {URL: 'http://127.0.0.1:1'" + serverBinding + "}}\n" +
                    "ServerRoutes: {r: {TargetServer: s, PathPattern: /r" + routeBinding + "}}\n";
  // Without a global part the key is left out altogether, instead of being written as an empty
  // map.
  if (!global.empty()) doc += "GlobalConfig: {" + global + "}\n";
  return doc;
}

// The mode is trimmed before it is matched, but its letter case counts: ' Custom ' passes and is
// stored as Custom, while custom is an error and leaves the rule with the mode None. The
// empty-list warning belongs to Custom mode, since a rule with mode All and no list stays silent.
// It looks at the list as the user wrote it, so a list whose only name was refused gives the error
// alone.
TEST(ValidateHeadersConfig, Cases) {
  // The text is taken from the kind, so the rows pin down only the detail that follows it and
  // survive a change of wording.
  const std::string invalidName = std::string(ErrInvalidHeaderName.text);
  const std::string reserved = std::string(ErrReservedHeader.text);
  // In the row with four custom names one is kept: x-trace-id. X_Bad and the blank name are
  // invalid, and the last is reserved. Errors follow the order of the list, and a bad name does
  // not cost the rule its good ones. The blank name appears as "" because names are trimmed before
  // they are judged. Bindings are trimmed too, so ' strict ' on the route finds its rule while the
  // server's nope and the global gone do not.
  run(GatewayConfigParser::ValidateHeadersConfig,
      {
          {"custom mode with blanks, empty list warned",
           std::string("Rules: {HeaderRules: {h: {Mode: ' Custom '}}}\n") + kServerAndRoute, true, {},
           {{&WarnCustomHeaderListEmpty, std::string(WarnCustomHeaderListEmpty.text)}},
           [](const GlobalSetup& d) { EXPECT_EQ(d.Rules->HeaderRules.at("h").Mode, "Custom"); }},
          {"empty list not warned when warnings are off",
           std::string("Rules: {HeaderRules: {h: {Mode: Custom}}}\n") + kServerAndRoute, false, {}, {}},
          {"mode in other letter case becomes None",
           std::string("Rules: {HeaderRules: {h: {Mode: custom}}}\n") + kServerAndRoute, true,
           {{&ErrInvalidHeaderMode, "invalid header collection mode. Allowed values are: All, Custom"}}, {},
           [](const GlobalSetup& d) { EXPECT_EQ(d.Rules->HeaderRules.at("h").Mode, "None"); }},
          {"custom list cleaned name by name",
           std::string("Rules: {HeaderRules: {h: {Mode: All, CustomHeadersList: [x-trace-id, X_Bad, ' ', "
                       "X-Velquor-Request-Id]}}}\n") +
               kServerAndRoute,
           true,
           {{&ErrInvalidHeaderName, invalidName + ": rule h, CustomHeadersList \"X_Bad\""},
            {&ErrInvalidHeaderName, invalidName + ": rule h, CustomHeadersList \"\""},
            {&ErrReservedHeader, reserved + ": rule h, CustomHeadersList \"X-Velquor-Request-Id\""}},
           {},
           [](const GlobalSetup& d) {
             // The name that is left has been rewritten to canonical letter case.
             EXPECT_EQ(d.Rules->HeaderRules.at("h").CustomHeadersList, std::vector<std::string>{"X-Trace-Id"});
           }},
          {"reserved names allowed in Remove and Set; Set keys merge",
           std::string("Rules: {HeaderRules: {h: {Mode: All, Remove: [' x-velquor-request-id', x-user-id], "
                       "Set: {x-a: '1', X-A: '2', bad_key: '3'}}}}\n") +
               kServerAndRoute,
           true, {{&ErrInvalidHeaderName, invalidName + ": rule h, Set \"bad_key\""}}, {},
           [](const GlobalSetup& d) {
             const auto& rule = d.Rules->HeaderRules.at("h");
             // The reserved header that CustomHeadersList refuses is accepted here. Trimming and
             // canonical case still apply, and the order is kept.
             EXPECT_EQ(rule.Remove, (std::vector<std::string>{"X-Velquor-Request-Id", "X-User-Id"}));
             // Three keys shrink to one: x-a and X-A become the same header, and bad_key is
             // dropped. Only the key is checked, so this row does not settle which of the two
             // values is kept.
             ASSERT_EQ(rule.Set.size(), 1u);
             EXPECT_EQ(rule.Set.begin()->first, "X-A");
           }},
          {"custom list judged as written: no empty-list warning",
           std::string("Rules: {HeaderRules: {h: {Mode: Custom, CustomHeadersList: [X_Bad]}}}\n") + kServerAndRoute,
           true, {{&ErrInvalidHeaderName, invalidName + ": rule h, CustomHeadersList \"X_Bad\""}}, {},
           [](const GlobalSetup& d) { EXPECT_TRUE(d.Rules->HeaderRules.at("h").CustomHeadersList.empty()); }},
          {"bindings: trimmed match passes, missing names at every level",
           withBindings("Rules: {HeaderRules: {strict: {Mode: All}}}\n", ", HeaderRule: nope",
                        ", HeaderRule: ' strict '", "HeaderRule: gone"),
           true,
           {{&ErrServerHeaderRuleMissing, "server points to non existing header rule: server s, rule nope"},
            {&ErrGlobalHeaderRuleMissing, "global config points to non existing header rule rule gone"}},
           {},
           [](const GlobalSetup& d) { EXPECT_EQ(d.ServerRoutes.at("r").binding.HeaderRule, "strict"); }},
          {"route naming a missing rule", withBindings("", "", ", HeaderRule: ' missing '"), false,
           {{&ErrRouteHeaderRuleMissing, "route points to non existing header rule: route r, rule missing"}}, {}},
          {"no rules: warned only when asked", kServerAndRoute, true,
           {}, {{&WarnNoHeaderRules, std::string(WarnNoHeaderRules.text)}}},
          {"no rules, warnings off", kServerAndRoute, false, {}, {}},
          {"entry without a value", std::string("Rules: {HeaderRules: {h: }}\n") + kServerAndRoute, true,
           {{&ErrEmptyDefinition, "empty definition, the entry has no value: header rule h"}}, {}},
      });
}

// Modes are handled one after another, and the first unknown one ends the work on that rule. An
// empty list of modes is accepted. CustomHeader and CustomQueryString each depend on a further
// value, and a value made up of blanks counts as missing.
TEST(ValidateClientIDConfig, Cases) {
  const std::string unknown =
      ". Valid options are: [IP BearerToken QueryStringApiKey HeaderXApiKey HeaderXAuthToken CustomHeader]";
  // With [Cookie, ' IP '] the check stops at Cookie, so the second mode is stored with its blanks
  // still on; in the row that passes, the same ' IP ' is stored as IP. In the bindings row the
  // server's ' c ' matches after trimming, and the route's finding comes before the global one.
  run(GatewayConfigParser::ValidateClientIDConfig,
      {
          {"modes trimmed", std::string("Rules: {ClientIDRules: {c: {Modes: [' IP ', BearerToken]}}}\n") + kServerAndRoute,
           true, {}, {},
           [](const GlobalSetup& d) {
             const auto& modes = d.Rules->ClientIDRules.at("c").Modes;
             // Leaves the lambda when the count is wrong, so that the two lines below cannot index
             // past the end.
             ASSERT_EQ(modes.size(), 2u);
             EXPECT_EQ(modes[0], "IP");
             EXPECT_EQ(modes[1], "BearerToken");
           }},
          {"unknown mode stops the rule",
           std::string("Rules: {ClientIDRules: {c: {Modes: [Cookie, ' IP ']}}}\n") + kServerAndRoute, true,
           {{&ErrUnknownClientIDMode, "unknown client id collection mode: Cookie" + unknown}}, {},
           [](const GlobalSetup& d) { EXPECT_EQ(d.Rules->ClientIDRules.at("c").Modes[1], " IP "); }},
          {"custom header needs a value",
           std::string("Rules: {ClientIDRules: {c: {Modes: [CustomHeader], HeaderCustomValue: '  '}}}\n") +
               kServerAndRoute,
           true, {{&ErrCustomHeaderValueMissing, std::string(ErrCustomHeaderValueMissing.text)}}, {}},
          {"custom header value trimmed",
           std::string("Rules: {ClientIDRules: {c: {Modes: [CustomHeader], HeaderCustomValue: ' X-Key '}}}\n") +
               kServerAndRoute,
           true, {}, {},
           [](const GlobalSetup& d) { EXPECT_EQ(d.Rules->ClientIDRules.at("c").HeaderCustomValue, "X-Key"); }},
          {"custom query string needs a value",
           std::string("Rules: {ClientIDRules: {c: {Modes: [CustomQueryString]}}}\n") + kServerAndRoute, true,
           {{&ErrCustomQueryValueMissing, std::string(ErrCustomQueryValueMissing.text)}}, {}},
          {"empty modes are fine; bindings checked",
           withBindings("Rules: {ClientIDRules: {c: {}}}\n", ", ClientIDRule: ' c '", ", ClientIDRule: x", "ClientIDRule: y"),
           true,
           {{&ErrRouteClientIDRuleMissing, "route points to non existing client id rule: route r, rule x"},
            {&ErrGlobalClientIDRuleMissing, "global config points to non existing client id rule rule y"}},
           {}},
          {"no rules warned", kServerAndRoute, true, {}, {{&WarnNoClientIDRules, std::string(WarnNoClientIDRules.text)}}},
      });
}

// A window is a positive whole number followed by m, h, w or Mo, where a month counts as 30 days.
// The unit is looked at before the number: an unknown unit gives ErrInvalidTimeWindowFormat, and a
// known unit after a bad number gives ErrInvalidTimeWindow. Letter case matters, because m and Mo
// would otherwise be easy to confuse with M.
TEST(ParseTimeWindow, Grammar) {
  using namespace std::chrono;
  // The two large counts are the last that fit into signed 64-bit nanoseconds, which end at
  // 9223372036854775807. A minute is 60000000000 ns, so 153722867m comes to 9223372020000000000.
  // Thirty days are 2592000000000000 ns, so 3558Mo comes to 9222336000000000000. A plus sign, a
  // leading zero and blanks around the text are accepted.
  const std::pair<const char*, nanoseconds> good[] = {
      {"1m", minutes(1)},   {"5h", hours(5)},         {"1w", hours(24 * 7)},          {"1Mo", hours(24 * 30)},
      {"90m", minutes(90)}, {"+2h", hours(2)},        {" 05m ", minutes(5)},          {"153722867m", minutes(153722867)},
      {"3558Mo", hours(24 * 30) * 3558},
  };
  for (const auto& [text, want] : good) {
    auto got = GatewayConfigParser::ParseTimeWindow(text);
    // Stops before the next line reads a value that a failed result does not have.
    ASSERT_TRUE(got) << text << ": " << got.error().message;
    EXPECT_EQ(*got, want) << text;
  }
  // None of these ends in a known unit. Seconds and days are not offered, and the last three
  // differ from valid units only in letter case.
  for (const char* text : {"30s", "1d", "1M", "1H", "2mo"}) {
    auto got = GatewayConfigParser::ParseTimeWindow(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().Is(ErrInvalidTimeWindowFormat)) << text;
    EXPECT_EQ(got.error().message, "invalid time window format: " + std::string(text) + " (use 1m, 5h, 1w, 1Mo)");
  }
  // Counts that are not positive whole numbers, and ones whose product leaves 64-bit nanoseconds.
  for (const char* text : {"0m", "-1h", "m", "Mo", "1.5h", "5 m", "+-5m", "153722868m", "3559Mo", "99999999999999999999w"}) {
    // One step past the accepted counts, 153722868m would be 9223372080000000000 ns and 3559Mo
    // 9224928000000000000 ns. Both exceed the 64-bit maximum, so the product must be refused
    // instead of wrapping to a wrong duration. The row of nines is too large for 64 bits even
    // before it is multiplied. In "5 m" the unit is fine, but the blank is left in the number.
    auto got = GatewayConfigParser::ParseTimeWindow(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().Is(ErrInvalidTimeWindow)) << text;
    EXPECT_EQ(got.error().message, "invalid time window: " + std::string(text));
  }
  auto blank = GatewayConfigParser::ParseTimeWindow(" \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "empty time window");
  // Unlike the failures above, blank text carries no kind, so code that reads the kind's text has
  // to test the pointer first.
  EXPECT_EQ(blank.error().kind, nullptr);
}

// The count and the window are judged independently. Rule a has a count of 0, which is an error,
// and its window is parsed all the same. Rule b leaves the count out and gets the same error as a
// zero. Rule c has no window, which is allowed and only warned about as infinite. Rule d has a
// good count, but 30s has no accepted unit.
TEST(ValidateUsageControlConfig, Cases) {
  const std::string count = std::string(ErrInvalidRequestCount.text);
  // The names in these lists are compared exactly as written, unlike the single-name bindings in
  // the other tables, which are trimmed. For the server's [a, m1, ' a'] this gives two errors, one
  // for m1 and one for ' a', and the route's empty name is an error of its own. Findings come in
  // the order server, route, global.
  run(GatewayConfigParser::ValidateUsageControlConfig,
      {
          {"counts, windows and the stored duration",
           std::string("Rules: {UsageControlRules: {a: {RequestCount: 0, WindowTime: 1m}, b: {WindowTime: 2h}, "
                       "c: {RequestCount: 1}, d: {RequestCount: 5, WindowTime: 30s}}}\n") +
               kServerAndRoute,
           true,
           {{&ErrInvalidRequestCount, count + ": rule name: a"},
            {&ErrInvalidRequestCount, count + ": rule name: b"},
            {&ErrInvalidTimeWindowFormat, "invalid time window format: 30s (use 1m, 5h, 1w, 1Mo)"}},
           {{&WarnInfiniteTimeWindow, "UsageControlRule: infinite time window: rule name: c"}},
           [](const GlobalSetup& d) {
             // The duration is stored although the same rule was reported for its count.
             EXPECT_EQ(d.Rules->UsageControlRules.at("a").parsedTimeWindow, std::chrono::minutes(1));
             // A window that cannot be parsed leaves the field unset, which differs from a
             // duration of zero.
             EXPECT_FALSE(d.Rules->UsageControlRules.at("d").parsedTimeWindow);
           }},
          {"infinite window not warned when warnings are off",
           std::string("Rules: {UsageControlRules: {c: {RequestCount: 1}}}\n") + kServerAndRoute, false, {}, {}},
          {"list bindings: every entry, exact",
           withBindings("Rules: {UsageControlRules: {a: {RequestCount: 1, WindowTime: 1m}}}\n",
                        ", UsageControlRules: [a, m1, ' a']", ", UsageControlRules: ['']",
                        "UsageControlRules: [g]"),
           false,
           {{&ErrServerUsageRuleMissing, "server points to non existing usage control rule: server: s, rule: m1"},
            {&ErrServerUsageRuleMissing, "server points to non existing usage control rule: server: s, rule:  a"},
            {&ErrRouteUsageRuleMissing, "route points to non existing usage control rule: route: r, rule: "},
            {&ErrGlobalUsageRuleMissing, "global config points to non existing usage control rule rule: g"}},
           {}},
          {"no rules warned", kServerAndRoute, true, {},
           {{&WarnNoUsageControlRules, std::string(WarnNoUsageControlRules.text)}}},
          {"entry without a value", std::string("Rules: {UsageControlRules: {u: }}\n") + kServerAndRoute, false,
           {{&ErrEmptyDefinition, "empty definition, the entry has no value: usage control rule u"}}, {}},
      });
}

// A bad value does not end the check: a single rule gives eight errors here, in a fixed order of
// fields and, within a list, in the order of its entries. A sample rate must be above 0 and at
// most 1, so 0 and 1.5 fail while 0.01 and 1 pass. MinStatus may run from 0 to 599, and the status
// codes 99 and 600 are refused.
TEST(ValidateAccessLogConfig, Cases) {
  // Includes the rule's name, so it fits only rows whose failing rule is called a.
  const std::string bad = std::string(ErrInvalidAccessLogValue.text) + ": rule a, ";
  // Path patterns must start with a slash and are not trimmed, so ' /health' is refused for its
  // leading blank, whereas ' post' among the methods is accepted. The bindings row has no access
  // log rules at all and asks for warnings, yet expects none; the tables for headers, client ids
  // and usage controls do expect a warning in that situation.
  run(GatewayConfigParser::ValidateAccessLogConfig,
      {
          {"every bad value named",
           std::string("Rules: {AccessLogRules: {a: {SampleRate: 1.5, MinStatus: 600, MinLatencyMs: -0.5, "
                       "StatusCodes: [99, 200, 600], Methods: [get, ' ', ' post'], "
                       "ExcludePathPatterns: [health, /health, ' /health']}}}\n") +
               kServerAndRoute,
           true,
           {{&ErrInvalidAccessLogValue, bad + "SampleRate 1.5"},
            {&ErrInvalidAccessLogValue, bad + "MinStatus 600"},
            {&ErrInvalidAccessLogValue, bad + "MinLatencyMs -0.5"},
            {&ErrInvalidAccessLogValue, bad + "StatusCodes 99"},
            {&ErrInvalidAccessLogValue, bad + "StatusCodes 600"},
            {&ErrInvalidAccessLogValue, bad + "Methods (empty)"},
            {&ErrInvalidAccessLogValue, bad + "ExcludePathPatterns health"},
            {&ErrInvalidAccessLogValue, bad + "ExcludePathPatterns  /health"}},
           {},
           [](const GlobalSetup& d) {
             // Methods are trimmed and put into capitals in place. The blank one stays in the list
             // as an empty string, so the positions of the others do not shift.
             EXPECT_EQ(d.Rules->AccessLogRules.at("a").Methods, (std::vector<std::string>{"GET", "", "POST"}));
           }},
          {"limits that pass, and the ones just outside",
           std::string("Rules: {AccessLogRules: {a: {SampleRate: 0, MinStatus: -1}, b: {SampleRate: 1, MinStatus: "
                       "599}, c: {SampleRate: 0.01, MinStatus: 0}}}\n") +
               kServerAndRoute,
           true, {{&ErrInvalidAccessLogValue, bad + "SampleRate 0"}, {&ErrInvalidAccessLogValue, bad + "MinStatus -1"}},
           {}},
          {"bindings", withBindings("", ", AccessLogRule: x", "", "AccessLogRule: ' y '"), true,
           {{&ErrServerAccessLogRuleMissing, "server points to non existing access log rule: server s, rule x"},
            {&ErrGlobalAccessLogRuleMissing, "global config points to non existing access log rule: rule y"}},
           {}},
      });
}

// The first error ends the work on an auth method, and the next method is still checked. This is
// why the rows with a bad mode, signing method or key reference expect no warnings about the
// refuse flags, although those flags are off and warnings are on. The mode is judged first: the
// bearer row also lacks a KeyRef, and that is not reported.
TEST(ValidateAuthMethodsConfig, Cases) {
  // A valid pair of settings for rows that test something else. Nothing in this test sets K, so
  // the reference is given only as text.
  const std::string keys = "SigningMethod: HS256, KeyRef: 'env:K'";
  // In the identity provider row a fails on its http scheme, b on the empty host between the
  // slashes, c because HS256 is symmetric, d on its CA file, f because the Issuer differs from the
  // URL in its KeyRef, and g on the fragment. Methods e and h pass; they set both refuse flags, as
  // they would otherwise add warnings. A CA file next to an env key is no error, but has nothing
  // to do there and is warned about.
  run(GatewayConfigParser::ValidateAuthMethodsConfig,
      {
          {"mode checked first, exactly", std::string("AuthMethods: {a: {Mode: bearer, SigningMethod: HS256}}\n") +
                                              kServerAndRoute,
           true, {{&ErrUnknownAuthMode, "unknown auth method mode: bearer (auth method: a)"}}, {}},
          {"unsupported signing method",
           std::string("AuthMethods: {a: {Mode: Bearer, SigningMethod: none, KeyRef: 'env:K'}}\n") + kServerAndRoute,
           true, {{&ErrUnsupportedSigningMethod, "auths: unsupported SigningMethod: \"none\" (auth method: a)"}}, {}},
          {"key reference required", std::string("AuthMethods: {a: {Mode: Bearer, SigningMethod: HS256, KeyRef: ' '}}\n") +
                                         kServerAndRoute,
           true, {{&ErrMissingKeyRef, "AuthMethod: missing KeyRef: auth method: a"}}, {}},
          {"header name required for RawHeader, not for Bearer",
           "AuthMethods: {a: {Mode: RawHeader, " + keys + ", RefuseOnMissing: true, RefuseOnExpired: true}, "
               "b: {Mode: Bearer, " + keys + ", RefuseOnMissing: true, RefuseOnExpired: true}}\n" + kServerAndRoute,
           true, {{&ErrMissingHeaderName, "AuthMethod: missing HeaderName: auth method: a"}}, {}},
          {"refuse flags off are warned only when asked",
           "AuthMethods: {a: {Mode: Bearer, " + keys + "}}\n" + kServerAndRoute, true, {},
           {{&WarnRefuseOnMissingOff, std::string(WarnRefuseOnMissingOff.text) + ": auth method: a"},
            {&WarnRefuseOnExpiredOff, std::string(WarnRefuseOnExpiredOff.text) + ": auth method: a"}}},
          {"refuse flags off, warnings off", "AuthMethods: {a: {Mode: Bearer, " + keys + "}}\n" + kServerAndRoute,
           false, {}, {}},
          {"no auth methods is always warned; bindings then fail",
           withBindings("", ", AuthMethod: ' '", ", AuthMethod: ' jwt '"), false,
           {{&ErrRouteAuthMethodMissing, "route points to non existing auth method: route r, auth method jwt"}},
           {{&WarnNoAuthMethods, std::string(WarnNoAuthMethods.text)}},
           [](const GlobalSetup& d) {
             // The name is stored trimmed even though no such method exists, and the error quotes
             // it in that form. The warning that there are no auth methods comes with warnings
             // switched off too.
             EXPECT_EQ(d.ServerRoutes.at("r").binding.AuthMethod, "jwt");
             // A binding made up of blanks becomes empty and then counts as no binding, which is
             // why the server gives no error.
             EXPECT_EQ(d.Servers.at("s").binding.AuthMethod, "");
           }},
          {"entry without a value", std::string("AuthMethods: {a: }\n") + kServerAndRoute, false,
           {{&ErrEmptyDefinition, "empty definition, the entry has no value: auth method a"}}, {}},
          {"identity providers: https URLs with a host, asymmetric methods, a readable CA bundle",
           std::string("AuthMethods: {a: {Mode: Bearer, SigningMethod: RS256, KeyRef: 'jwks:http://idp/keys'}, ") +
           "b: {Mode: Bearer, SigningMethod: RS256, KeyRef: 'oidc:https:///realm'}, "
           "c: {Mode: Bearer, SigningMethod: HS256, KeyRef: 'jwks:https://idp/keys'}, "
           "d: {Mode: Bearer, SigningMethod: ES256, KeyRef: 'oidc:https://idp/realm', CACertFile: none.pem}, "
           "e: {Mode: Bearer, SigningMethod: EdDSA, KeyRef: 'jwks:https://idp/keys', RefuseOnMissing: true, "
           "RefuseOnExpired: true}, "
           "f: {Mode: Bearer, SigningMethod: RS256, KeyRef: 'oidc:https://idp/realm', Issuer: 'https://other'}, "
           "g: {Mode: Bearer, SigningMethod: RS256, KeyRef: 'jwks:https://idp/keys#part'}, "
           "h: {Mode: Bearer, SigningMethod: RS256, KeyRef: 'oidc:https://idp/realm', Issuer: 'https://idp/realm', "
           "RefuseOnMissing: true, RefuseOnExpired: true}}\n" + kServerAndRoute,
           true,
           {{&ErrInvalidKeySourceURL, std::string(ErrInvalidKeySourceURL.text) +
                                          ": auth method: a, KeyRef \"jwks:http://idp/keys\": the scheme must be https"},
            {&ErrInvalidKeySourceURL,
             std::string(ErrInvalidKeySourceURL.text) + ": auth method: b, KeyRef \"oidc:https:///realm\": no host"},
            {&ErrKeySourceSigningMethod, std::string(ErrKeySourceSigningMethod.text) + ": auth method: c, SigningMethod HS256"},
            {&ErrInvalidAuthCACertFile,
             std::string(ErrInvalidAuthCACertFile.text) + ": auth method: d, file none.pem: file \"none.pem\" can't be "
             "read from \"/etc/velquor-beta/gateway/certs/\" (only files inside this folder are allowed): openat "
             "none.pem: No such file or directory"},
            {&ErrKeySourceIssuerMismatch, std::string(ErrKeySourceIssuerMismatch.text) +
                                              ": auth method: f, Issuer \"https://other\", KeyRef \"oidc:https://idp/realm\""},
            {&ErrInvalidKeySourceURL, std::string(ErrInvalidKeySourceURL.text) +
                                          ": auth method: g, KeyRef \"jwks:https://idp/keys#part\": not an absolute URL"}},
           {}},
          {"a CA bundle with a key from the environment is warned about",
           "AuthMethods: {a: {Mode: Bearer, " + keys + ", CACertFile: ca.pem, RefuseOnMissing: true, "
           "RefuseOnExpired: true}}\n" + kServerAndRoute, true, {},
           {{&WarnAuthCACertFileUnused, std::string(WarnAuthCACertFileUnused.text) + ": auth method: a"}}},
      });
}

// Places a .pem file without a certificate into kCertFolder itself, because CA files are looked up
// there and the validator takes no other folder. The tests therefore need the right to create that
// folder and to write to it.
class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Does nothing when the folder exists, and throws when it cannot be created, which fails the
    // test before any row runs.
    std::filesystem::create_directories(kCertFolder);
    // The process id keeps test processes that run at the same time from overwriting or deleting
    // each other's file.
    notPem = "validators-test-" + std::to_string(::getpid()) + ".pem";
    // The name is appended directly, so kCertFolder has to end in a slash. The stream is a
    // temporary that closes at the end of this statement, so the text is on file before a
    // validator reads it.
    std::ofstream(std::string(kCertFolder) + notPem) << "not a certificate\n";
  }
  // Takes away just the file; the folder stays, since it may have been there before the test.
  void TearDown() override { std::filesystem::remove(std::string(kCertFolder) + notPem); }
  // Holds the bare name without the folder, in the form that CACertFile expects.
  std::string notPem;
};

// A CA file that is missing, one that lies outside the folder and one that holds no certificate
// all give the same kind, with the file named as the user wrote it. The warning about
// InsecureSkipVerify comes even with warnings off, while the one about TLS on an http URL has to
// be asked for.
TEST_F(ServersTest, Cases) {
  const std::string routes = "ServerRoutes: {r: {TargetServer: s, PathPattern: /r}}\n";
  // Rows give only the fields between the server's braces. The row for an entry without a value
  // cannot use this, because the braces alone would already be a value.
  auto server = [&](const std::string& body) { return "ServerConfigs: {s: {" + body + "}}\n" + routes; };
  // A URL needs a scheme and a host and may not have a fragment, so a bare host and port, a lone
  // path and a trailing #x are all refused. The scheme is matched without regard to case: HTTPS in
  // capitals brings no warning about TLS. A server with a bad URL is not checked any further, and
  // its missing CA file and InsecureSkipVerify go unreported until the URL is right.
  run(GatewayConfigParser::ValidateServersConfig,
      {
          {"blank URL", server("URL: '  '"), true, {{&ErrMissingURL, "ServerConfig: missing URL: server s"}}, {}},
          {"host and port without scheme", server("URL: '127.0.0.1:8080'"), true,
           {{&ErrInvalidURL, "ServerConfig: invalid URL: server s, url 127.0.0.1:8080"}}, {}},
          {"bare path", server("URL: /api"), true, {{&ErrInvalidURL, "ServerConfig: invalid URL: server s, url /api"}},
           {}},
          {"fragment", server("URL: 'http://h:1/#x'"), true,
           {{&ErrInvalidURL, "ServerConfig: invalid URL: server s, url http://h:1/#x"}}, {}},
          {"blanks around a good URL are trimmed", server("URL: ' http://127.0.0.1:1 '"), true, {}, {},
           [](const GlobalSetup& d) { EXPECT_EQ(d.Servers.at("s").URL, "http://127.0.0.1:1"); }},
          {"HTTPS in capitals with TLS", server("URL: 'HTTPS://h:1', TLS: {}"), true, {}, {}},
          {"TLS on http warned only when asked", server("URL: 'http://h:1', TLS: {}"), true, {},
           {{&WarnTLSWithoutHTTPS, std::string(WarnTLSWithoutHTTPS.text) + ": server s"}}},
          {"TLS on http, warnings off", server("URL: 'http://h:1', TLS: {}"), false, {}, {}},
          {"CA file missing, and skip-verify always warned",
           server("URL: 'https://h:1', TLS: {CACertFile: nope.pem, InsecureSkipVerify: true}"), false,
           {{&ErrInvalidCACertFile, std::string(ErrInvalidCACertFile.text) + ": server s, file nope.pem"}},
           {{&WarnInsecureSkipVerify, std::string(WarnInsecureSkipVerify.text) + ": server s"}}},
          {"CA file outside the folder", server("URL: 'https://h:1', TLS: {CACertFile: ../gateway.yaml}"), false,
           {{&ErrInvalidCACertFile, std::string(ErrInvalidCACertFile.text) + ": server s, file ../gateway.yaml"}}, {}},
          {"CA file without a certificate", server("URL: 'https://h:1', TLS: {CACertFile: " + notPem + "}"), false,
           {{&ErrInvalidCACertFile, std::string(ErrInvalidCACertFile.text) + ": server s, file " + notPem}}, {}},
          {"invalid URL hides the TLS checks", server("URL: 'h:1', TLS: {CACertFile: nope.pem, InsecureSkipVerify: true}"),
           true, {{&ErrInvalidURL, "ServerConfig: invalid URL: server s, url h:1"}}, {}},
          {"entry without a value", "ServerConfigs: {s: }\n" + routes, true,
           {{&ErrEmptyDefinition, "empty definition, the entry has no value: server s"}}, {}},
      });
}

// Two rows depend on defaults. In the health check row only Timeout is given, as 5s, and the
// interval defaults to 5s as well; being equal is enough for the warning that the timeout is not
// below the interval. In the row with the line break, YAML turns the escapes into a real carriage
// return and line feed. Such a path could start a new header line in a request, so it is refused,
// and the message shows it escaped again.
TEST(ValidateServerPools, Cases) {
  const std::string routes = "ServerRoutes: {r: {TargetServer: s, PathPattern: /r}}\n";
  // The URL is fixed and valid, so the findings of a row come from the pool settings that follow
  // it.
  auto server = [&](const std::string& body) { return "ServerConfigs: {s: {URL: 'http://h:1', " + body + "}}\n" + routes; };
  // Joins a kind's text with the detail after it, leaving the rows to spell out the part that
  // varies.
  auto text = [](const ProblemKind& kind, const std::string& detail) { return std::string(kind.text) + detail; };
  // Ports 0 and 65536 lie just outside the range. An IPv6 address without brackets is refused
  // because its own colons cannot be told from the one before the port. Of two equal addresses the
  // second is reported, once. Weights run from 1 to 100, so 0 and 101 fail. MaxEjectedPercent
  // passes at 99 and is an error at 100, which would allow a whole pool to be ejected. Discovery
  // is warned about when the endpoints are all IP addresses, as there is no name to look up.
  run(GatewayConfigParser::ValidateServersConfig,
      {
          {"a full pool", server("Endpoints: [{Address: 'a.internal:80', Weight: 100}, {Address: '10.0.0.1:80'}, "
                                 "{Address: '[2001:db8::1]:443', Weight: 1}], Discovery: {Refresh: 10s}, "
                                 "LoadBalancing: Hash, HashOn: 'Header:X-Tenant', HealthCheck: {Path: /healthz, "
                                 "Interval: 2s, Timeout: 500ms, ExpectStatus: '200-299,304'}, "
                                 "Outlier: {ConsecutiveFailures: 3, Ejection: 1m, MaxEjectedPercent: 99}"),
           true, {}, {}},
          {"addresses",
           server("Endpoints: [{Address: 'noport'}, {Address: 'h:0'}, {Address: 'h:65536'}, {Address: '::1:80'}, "
                  "{Address: '[::1]'}, {Address: 'bad host:80'}, {Address: 'a:80'}, {Address: 'a:80'}]"),
           true,
           {{&ErrInvalidEndpointAddress, text(ErrInvalidEndpointAddress, ": server s, address \"noport\": missing :port")},
            {&ErrInvalidEndpointAddress,
             text(ErrInvalidEndpointAddress, ": server s, address \"h:0\": port must be a number from 1 to 65535")},
            {&ErrInvalidEndpointAddress,
             text(ErrInvalidEndpointAddress, ": server s, address \"h:65536\": port must be a number from 1 to 65535")},
            {&ErrInvalidEndpointAddress, text(ErrInvalidEndpointAddress,
                                              ": server s, address \"::1:80\": an IPv6 address must be written in '[ ]'")},
            {&ErrInvalidEndpointAddress, text(ErrInvalidEndpointAddress, ": server s, address \"[::1]\": missing :port")},
            {&ErrInvalidEndpointAddress,
             text(ErrInvalidEndpointAddress,
                  ": server s, address \"bad host:80\": host is neither an IP address nor a DNS name")},
            {&ErrDuplicateEndpoint, text(ErrDuplicateEndpoint, ": server s, address \"a:80\"")}},
           {}},
          {"weights", server("Endpoints: [{Address: 'a:1', Weight: 0}, {Address: 'b:1', Weight: 101}]"), true,
           {{&ErrEndpointWeightOutOfRange, text(ErrEndpointWeightOutOfRange, ": server s, address \"a:1\", weight 0")},
            {&ErrEndpointWeightOutOfRange, text(ErrEndpointWeightOutOfRange, ": server s, address \"b:1\", weight 101")}},
           {}},
          {"durations", server("Discovery: {Refresh: 0s}, HealthCheck: {Path: /, Interval: soon}, Outlier: {Ejection: -1s}"),
           false,
           {{&ErrInvalidPoolDuration,
             text(ErrInvalidPoolDuration, ": server s: Discovery.Refresh \"0s\" is not a positive duration such as \"5s\"")},
            {&ErrInvalidPoolDuration, text(ErrInvalidPoolDuration, ": server s: HealthCheck.Interval \"soon\" is not a "
                                                                   "positive duration such as \"5s\"")},
            {&ErrInvalidPoolDuration,
             text(ErrInvalidPoolDuration, ": server s: Outlier.Ejection \"-1s\" is not a positive duration such as \"5s\"")}},
           {}},
          {"balancing", server("LoadBalancing: Random"), true,
           {{&ErrUnknownLoadBalancing, text(ErrUnknownLoadBalancing,
                                            ": server s: expected LeastRequest, RoundRobin or Hash, got \"Random\"")}},
           {}},
          {"hash without HashOn", server("LoadBalancing: Hash"), true,
           {{&ErrInvalidHashOn,
             text(ErrInvalidHashOn, ": server s: expected ClientIP, CallerID or Header:<name>, got \"\"")}},
           {}},
          {"hash on a bad header name", server("LoadBalancing: Hash, HashOn: 'Header:'"), true,
           {{&ErrInvalidHashOn, text(ErrInvalidHashOn, ": server s: \"\" is not a header name")}}, {}},
          {"HashOn without Hash is warned", server("LoadBalancing: RoundRobin, HashOn: CallerID"), true, {},
           {{&WarnHashOnIgnored, text(WarnHashOnIgnored, ": server s")}}},
          {"path with a line break", server("HealthCheck: {Path: \"/h\\r\\nX: y\"}"), true,
           {{&ErrInvalidHealthCheckPath, text(ErrInvalidHealthCheckPath, ": server s, path \"/h\\r\\nX: y\"")}}, {}},
          {"health check", server("HealthCheck: {Path: healthz, Timeout: 5s, HealthyThreshold: 0, ExpectStatus: '299-200'}"),
           true,
           {{&ErrInvalidHealthCheckPath, text(ErrInvalidHealthCheckPath, ": server s, path \"healthz\"")},
            {&ErrInvalidHealthCheck, text(ErrInvalidHealthCheck, ": server s: HealthCheck.HealthyThreshold 0 is outside 1-100")},
            {&ErrInvalidHealthCheck,
             text(ErrInvalidHealthCheck, ": server s: ExpectStatus expected status codes or ranges from 100 to 599 such as "
                                         "\"200-399\", got \"299-200\"")}},
           {{&WarnHealthTimeoutNotBelowInterval, text(WarnHealthTimeoutNotBelowInterval, ": server s")}}},
          {"outlier", server("Outlier: {ConsecutiveFailures: 0, MaxEjectedPercent: 100}"), true,
           {{&ErrInvalidOutlier, text(ErrInvalidOutlier, ": server s: Outlier.ConsecutiveFailures 0 is outside 1-1000")},
            {&ErrOutlierEjectsAll, text(ErrOutlierEjectsAll, ": server s, MaxEjectedPercent 100")}},
           {}},
          {"discovery of IP addresses only", server("Endpoints: [{Address: '10.0.0.1:80'}], Discovery: {}"), true, {},
           {{&WarnDiscoveryWithoutNames, text(WarnDiscoveryWithoutNames, ": server s")}}},
          {"discovery of the URL's name", "ServerConfigs: {s: {URL: 'http://svc.internal', Discovery: {}}}\n" + routes,
           true, {}, {}},
      });
}

TEST(PoolSettings, DefaultsAndTheUrlAsTheOnlyEndpoint) {
  // Without an Endpoints list the URL supplies the single endpoint. It has no port, so https
  // decides on 443, and the path takes no part in the address.
  auto pool = poolSettingsOf(ServerSetup{.URL = "https://[2001:db8::1]/api"});
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_EQ(pool->endpoints.size(), 1u);
  // The brackets are part of the text form, which keeps the port readable after an IPv6 address.
  EXPECT_EQ(pool->endpoints[0].address.text(), "[2001:db8::1]:443");
  EXPECT_FALSE(pool->endpoints[0].address.isName);
  EXPECT_EQ(pool->balancing, Balancing::LeastRequest);
  // These parts stay unset unless their section is written.
  EXPECT_FALSE(pool->discoveryRefresh || pool->healthCheck || pool->outlier);

  // The sections are present but leave out everything except the health check's path. Being there
  // is enough to switch a part on, and the checks below pin the defaults that it then gets.
  pool = poolSettingsOf(ServerSetup{.URL = "http://svc:8080",
                                    .Discovery = ServerDiscovery{},
                                    .HealthCheck = ServerHealthCheck{.Path = "/h"},
                                    .Outlier = ServerOutlier{}});
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ(pool->endpoints[0].address.text(), "svc:8080");
  EXPECT_EQ(pool->discoveryRefresh, std::chrono::seconds(30));
  EXPECT_EQ(pool->healthCheck->interval, std::chrono::seconds(5));
  EXPECT_EQ(pool->healthCheck->timeout, std::chrono::seconds(1));
  EXPECT_EQ(pool->healthCheck->healthyThreshold, 2);
  EXPECT_EQ(pool->healthCheck->unhealthyThreshold, 3);
  // The default range ends at 399, so a redirect still counts as healthy and 400 does not.
  EXPECT_TRUE(statusInRanges(399, pool->healthCheck->expectStatus));
  EXPECT_FALSE(statusInRanges(400, pool->healthCheck->expectStatus));
  EXPECT_EQ(pool->outlier->consecutiveFailures, 5);
  EXPECT_EQ(pool->outlier->ejection, std::chrono::seconds(30));
  EXPECT_EQ(pool->outlier->maxEjectedPercent, 50);
}

// An error in one field does not hide another: in the second row route a is reported for its blank
// pattern and also for its unknown server. Without any routes there is one error and nothing else,
// although warnings are on and neither server can be reached.
TEST(ValidateServerRoutesConfig, Cases) {
  // There are two servers, so a row with warnings on has to route to both or expect the warning
  // about an unreachable one.
  const std::string servers = "ServerConfigs: {s: {URL: 'http://h:1'}, t: {URL: 'http://h:2'}}\n";
  const std::string duplicate = std::string(ErrDuplicatePathPattern.text);
  // Patterns are trimmed before they are compared, so /api of route a and ' /api ' of route b
  // clash, and the message names both routes. Route d has /API, which is a different pattern
  // because letter case counts. Route c repeats /api but points to a server that does not exist,
  // so it is reported for that alone and left out of the comparison.
  run(GatewayConfigParser::ValidateServerRoutesConfig,
      {
          {"no routes: that finding alone", servers, true, {{&ErrNoServerRoutes, "no server routes specified"}}, {}},
          {"missing server and missing pattern",
           servers + "ServerRoutes: {a: {TargetServer: nope, PathPattern: ' '}, b: {TargetServer: s, PathPattern: /b}, "
                     "c: {TargetServer: t, PathPattern: /c}}\n",
           true,
           {{&ErrMissingPathPattern, "ServerRoute: missing PathPattern: route a"},
            {&ErrRouteServerMissing, "route points to non existing server: route a, server nope"}},
           {}},
          {"duplicates compared trimmed; a route to a missing server takes no part",
           servers + "ServerRoutes: {a: {TargetServer: s, PathPattern: /api}, b: {TargetServer: t, PathPattern: ' /api '}, "
                     "c: {TargetServer: gone, PathPattern: /api}, d: {TargetServer: s, PathPattern: /API}}\n",
           false,
           {{&ErrDuplicatePathPattern, duplicate + ": routes a and b, path /api"},
            {&ErrRouteServerMissing, "route points to non existing server: route c, server gone"}},
           {},
           [](const GlobalSetup& d) { EXPECT_EQ(d.ServerRoutes.at("b").PathPattern, "/api"); }},
          {"a server no route reaches", servers + "ServerRoutes: {a: {TargetServer: s, PathPattern: /a}}\n", true, {},
           {{&WarnUnreachableServer, std::string(WarnUnreachableServer.text) + ": server t"}}},
          {"entry without a value", servers + "ServerRoutes: {a: , b: {TargetServer: s, PathPattern: /b}, "
                                              "c: {TargetServer: t, PathPattern: /c}}\n",
           true, {{&ErrEmptyDefinition, "empty definition, the entry has no value: route a"}}, {}},
      });
}

// Five attempts pass, while 6 and -1 are refused. Conditions come from a fixed set, in which 502
// is known and 500 is not. Methods are not held to a list, as PURGE passes, but they are taken as
// written: the blank in 'GET ' makes it invalid, and so does an empty name. Each bad duration is
// reported by its full path, such as Retries.Backoff.Max.
TEST(ValidateRouteTimeoutsAndRetries, Cases) {
  const std::string servers = "ServerConfigs: {s: {URL: 'http://h:1'}}\n";
  // The target and the pattern are always good, so a row's findings come from the fields in body.
  auto route = [&](const std::string& body) {
    return servers + "ServerRoutes: {r: {TargetServer: s, PathPattern: /r, " + body + "}}\n";
  };
  auto text = [](const ProblemKind& kind, const std::string& detail) { return std::string(kind.text) + detail; };
  // The backoff rows rest on the defaults of 25ms for the base and 250ms for the cap. A written
  // base of 1s exceeds the default cap and is an error. A written cap of 10ms is below the default
  // base, and there the base gives way, since the user never chose it. A per-try timeout equal to
  // Timeout is already warned about, because one try could then use up the whole time. POST and
  // PATCH are warned about and GET is not, as repeating them may repeat their effect.
  run(GatewayConfigParser::ValidateServerRoutesConfig,
      {
          {"everything set", route("Timeout: 5s, IdleTimeout: 1m, Retries: {Attempts: 5, PerTryTimeout: 1s, "
                                   "On: [connect-failure, reset, refused-stream, '502', '503', '504'], "
                                   "Methods: [GET, PURGE], Backoff: {Base: 10ms, Max: 1s}}"),
           true, {}, {}},
          {"durations", route("Timeout: 0s, IdleTimeout: soon, Retries: {PerTryTimeout: -1s, Backoff: {Max: x}}"), false,
           {{&ErrInvalidRouteDuration, text(ErrInvalidRouteDuration, ": route r: Timeout \"0s\" is not a positive "
                                                                     "duration such as \"5s\"")},
            {&ErrInvalidRouteDuration, text(ErrInvalidRouteDuration, ": route r: IdleTimeout \"soon\" is not a positive "
                                                                     "duration such as \"5s\"")},
            {&ErrInvalidRouteDuration, text(ErrInvalidRouteDuration, ": route r: Retries.PerTryTimeout \"-1s\" is not a "
                                                                     "positive duration such as \"5s\"")},
            {&ErrInvalidRouteDuration, text(ErrInvalidRouteDuration, ": route r: Retries.Backoff.Max \"x\" is not a "
                                                                     "positive duration such as \"5s\"")}},
           {}},
          {"attempts, conditions and methods", route("Retries: {Attempts: 6, On: [timeout, '500'], Methods: ['GET ', '']}"),
           true,
           {{&ErrRetryAttemptsOutOfRange, text(ErrRetryAttemptsOutOfRange, ": route r, Attempts 6")},
            {&ErrUnknownRetryCondition, text(ErrUnknownRetryCondition, ": route r, condition \"timeout\"")},
            {&ErrUnknownRetryCondition, text(ErrUnknownRetryCondition, ": route r, condition \"500\"")},
            {&ErrInvalidRetryMethod, text(ErrInvalidRetryMethod, ": route r, method \"GET \"")},
            {&ErrInvalidRetryMethod, text(ErrInvalidRetryMethod, ": route r, method \"\"")}},
           {}},
          {"negative attempts, a base above the default cap", route("Retries: {Attempts: -1, Backoff: {Base: 1s}}"), true,
           {{&ErrRetryAttemptsOutOfRange, text(ErrRetryAttemptsOutOfRange, ": route r, Attempts -1")},
            {&ErrBackoffBaseAboveMax, text(ErrBackoffBaseAboveMax, ": route r")}},
           {}},
          {"a cap alone below the default base lowers the base", route("Retries: {Backoff: {Max: 10ms}}"), true, {}, {}},
          {"warned: a per-try timeout no shorter than Timeout, POST and PATCH",
           route("Timeout: 1s, Retries: {Attempts: 2, PerTryTimeout: 1s, Methods: [GET, POST, PATCH]}"), true, {},
           {{&WarnPerTryTimeoutNotBelowTimeout, text(WarnPerTryTimeoutNotBelowTimeout, ": route r")},
            {&WarnRetryNotIdempotent, text(WarnRetryNotIdempotent, ": route r, method POST")},
            {&WarnRetryNotIdempotent, text(WarnRetryNotIdempotent, ": route r, method PATCH")}}},
          {"warnings off", route("Timeout: 1s, Retries: {PerTryTimeout: 2s, Methods: [POST]}"), false, {}, {}},
      });
}

// The three limits must be at least 1, so 0 is an error and does not mean unlimited. Leaving a
// limit out is a different thing and passes, as the other server tables show. The retry budget
// does allow zero: MinConcurrent may be 0 to 1000000 and Percent 0 to 100.
TEST(ValidateServerOverloadLimits, Cases) {
  const std::string routes = "ServerRoutes: {r: {TargetServer: s, PathPattern: /r}}\n";
  auto server = [&](const std::string& body) { return "ServerConfigs: {s: {URL: 'http://h:1', " + body + "}}\n" + routes; };
  // Both fields of the retry budget are checked even when the first one fails, so 101 and -1 give
  // two errors in one row.
  run(GatewayConfigParser::ValidateServersConfig,
      {
          {"limits", server("MaxConnections: 1, MaxPendingRequests: 100, MaxRequests: 10000, "
                            "RetryBudget: {Percent: 100, MinConcurrent: 0}"),
           true, {}, {}},
          {"retry budget", server("RetryBudget: {Percent: 101, MinConcurrent: -1}"), true,
           {{&ErrInvalidRetryBudget,
             std::string(ErrInvalidRetryBudget.text) + ": server s: RetryBudget.Percent 101 is outside 0-100"},
            {&ErrInvalidRetryBudget,
             std::string(ErrInvalidRetryBudget.text) + ": server s: RetryBudget.MinConcurrent -1 is outside 0-1000000"}},
           {}},
          {"zero and below", server("MaxConnections: 0, MaxPendingRequests: -3, MaxRequests: 1"), true,
           {{&ErrInvalidOverloadLimit, std::string(ErrInvalidOverloadLimit.text) + ": server s, MaxConnections 0"},
            {&ErrInvalidOverloadLimit, std::string(ErrInvalidOverloadLimit.text) + ": server s, MaxPendingRequests -3"}},
           {}},
      });
}

TEST(ForwardPolicy, NoneWithoutTheKeysAndDefaultsWithThem) {
  // The result has two layers: the outer one tells whether the settings are valid, the inner one
  // whether there is a policy at all. A route without timeouts or retries is valid and has none.
  auto none = forwardPolicyOf(RouteSetup{.PathPattern = "/r"});
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  auto policy = forwardPolicyOf(RouteSetup{.Retries = RouteRetries{.Attempts = 2}});
  // Both layers have to be tested before the double dereference below.
  ASSERT_TRUE(policy && *policy);
  // Refers to an object inside policy, so it must not be used any more once policy is assigned
  // again further down.
  const RetryPolicy& retries = (*policy)->retries;
  EXPECT_EQ(retries.attempts, 2);
  EXPECT_EQ(retries.conditions, kDefaultRetryConditions);
  // PUT is retried by default and POST is not, since sending a POST twice may carry out its effect
  // twice.
  EXPECT_TRUE(retries.allowsMethod("PUT"));
  EXPECT_FALSE(retries.allowsMethod("POST"));
  EXPECT_EQ(retries.backoffBase, std::chrono::milliseconds(25));
  EXPECT_EQ(retries.backoffMax, std::chrono::milliseconds(250));
  // Timeouts that were not given stay unset instead of becoming zero.
  EXPECT_FALSE((*policy)->timeout || (*policy)->idleTimeout || retries.perTryTimeout);

  policy = forwardPolicyOf(RouteSetup{.Timeout = "2s", .Retries = RouteRetries{.On = {"503"}, .Methods = {"POST"}}});
  ASSERT_TRUE(policy && *policy);
  EXPECT_EQ((*policy)->timeout, std::chrono::seconds(2));
  // A list that is given replaces the default one and does not add to it: 503 is the only
  // condition left, and GET, which Methods leaves out, is no longer allowed.
  EXPECT_EQ((*policy)->retries.conditions, kRetry503);
  EXPECT_TRUE((*policy)->retries.allowsMethod("POST"));
  EXPECT_FALSE((*policy)->retries.allowsMethod("GET"));

  // Here the outer layer fails, so an attempt count out of range is an error and not the same as
  // having no policy.
  EXPECT_FALSE(forwardPolicyOf(RouteSetup{.Retries = RouteRetries{.Attempts = 6}}));

  policy = forwardPolicyOf(RouteSetup{.Retries = RouteRetries{.Backoff = RouteBackoff{.Max = "10ms"}}});
  ASSERT_TRUE(policy && *policy);
  // The default base of 25ms would lie above the cap of 10ms, so it is lowered to the cap.
  EXPECT_EQ((*policy)->retries.backoffBase, std::chrono::milliseconds(10));
}

// The accepted names are the JWT algorithm names themselves, so each comes back unchanged. Nothing
// is folded to capitals first, which makes hs256 an error.
TEST(SigningMethod, JwtName) {
  for (const char* method : {"HS256", "HS384", "HS512", "RS256", "ES256", "EdDSA"}) {
    auto alg = SigningMethod(method).JwtName();
    ASSERT_TRUE(alg) << method;
    EXPECT_EQ(*alg, method);
  }
  auto problem = SigningMethod("hs256").JwtName();
  ASSERT_FALSE(problem);
  EXPECT_TRUE(problem.error().Is(ErrUnsupportedSigningMethod));
  // The text ends after the quoted name. The table for auth methods expects the same wording
  // followed by the name of the method, which is unknown at this level.
  EXPECT_EQ(problem.error().message, "auths: unsupported SigningMethod: \"hs256\"");
}

}  // namespace
}  // namespace velquor::config

namespace velquor::config {
namespace {

std::string finding(const ProblemKind& kind, const std::string& rest) { return std::string(kind.text) + rest; }

TEST(ValidateEdgePoliciesConfig, Cases) {
  auto rules = [](const std::string& tables) { return "Rules: {" + tables + "}\n"; };
  run(GatewayConfigParser::ValidateEdgePoliciesConfig,
      {
          {"well-formed rules and bindings",
           withBindings(rules("CORSRules: {web: {AllowOrigins: ['https://app.example.com', 'https://*.example.com', "
                              "'http://localhost:3000'], AllowMethods: [GET, PUT], AllowHeaders: [Content-Type, '*'], "
                              "ExposeHeaders: [X-Trace], AllowCredentials: true, MaxAge: 600}}, "
                              "IPAccessRules: {office: {Allow: ['10.0.0.0/8', ' 2001:db8::/32 ', '192.0.2.7'], "
                              "Deny: ['::1']}}, CompressionRules: {json: {Encodings: [Zstd, br, gzip], MinBytes: 0, "
                              "ContentTypes: [application/json, text/*, image/svg+xml]}}"),
                        ", CORSRule: web, MaxRequestBodyBytes: 0", ", IPAccessRule: office, CompressionRule: json",
                        "MaxRequestBodyBytes: 1048576"),
           true, {}, {},
           [](const GlobalSetup& d) {
             EXPECT_EQ(d.Rules->IPAccessRules.at("office").Allow[1], "2001:db8::/32");  // stored trimmed
             EXPECT_EQ(d.Rules->CompressionRules.at("json").Encodings[0], "zstd");   // and lower-cased
           }},
          {"origins that are not origins, methods and headers that are not tokens",
           withBindings(rules("CORSRules: {web: {AllowOrigins: ['app.example.com', 'https://a.example.com/path', "
                              "'https://', 'https://*.', 'https://a:99999', 'https://*.com', 'https://a]b', "
                              "'https://[::1]:99999', 'https://[::1]x', 'http://[::1]:8080', 'http://[::1]'], "
                              "AllowMethods: ['GE T'], AllowHeaders: ['X_Y'], MaxAge: -1}}"),
                        "", ""),
           true,
           {{&ErrInvalidCORSValue, finding(ErrInvalidCORSValue, ": rule web, AllowOrigins \"app.example.com\"")},
            {&ErrInvalidCORSValue,
             finding(ErrInvalidCORSValue, ": rule web, AllowOrigins \"https://a.example.com/path\"")},
            {&ErrInvalidCORSValue, finding(ErrInvalidCORSValue, ": rule web, AllowOrigins \"https://\"")},
            {&ErrInvalidCORSValue, finding(ErrInvalidCORSValue, ": rule web, AllowOrigins \"https://*.\"")},
            {&ErrInvalidCORSValue, finding(ErrInvalidCORSValue, ": rule web, AllowOrigins \"https://a:99999\"")},
            {&ErrInvalidCORSValue, finding(ErrInvalidCORSValue, ": rule web, AllowOrigins \"https://*.com\"")},
            {&ErrInvalidCORSValue, finding(ErrInvalidCORSValue, ": rule web, AllowOrigins \"https://a]b\"")},
            {&ErrInvalidCORSValue, finding(ErrInvalidCORSValue, ": rule web, AllowOrigins \"https://[::1]:99999\"")},
            {&ErrInvalidCORSValue, finding(ErrInvalidCORSValue, ": rule web, AllowOrigins \"https://[::1]x\"")},
            {&ErrInvalidCORSValue, finding(ErrInvalidCORSValue, ": rule web, AllowMethods \"GE T\"")},
            {&ErrInvalidCORSValue, finding(ErrInvalidCORSValue, ": rule web, AllowHeaders \"X_Y\"")},
            {&ErrInvalidCORSValue, finding(ErrInvalidCORSValue, ": rule web, MaxAge \"-1\"")}},
           {}},
          {"standard methods upper-cased as browsers send them; ExposeHeaders * with credentials",
           withBindings(rules("CORSRules: {web: {AllowOrigins: ['https://a.example'], AllowMethods: [get, Put, patch], "
                              "ExposeHeaders: ['*'], AllowCredentials: true}}"),
                        "", ""),
           true, {},
           {{&WarnCORSExposeAllWithCredentials, finding(WarnCORSExposeAllWithCredentials, ": rule web")}},
           [](const GlobalSetup& d) {
             EXPECT_EQ(d.Rules->CORSRules.at("web").AllowMethods,
                       (std::vector<std::string>{"GET", "PUT", "patch"}));  // PATCH is compared as written
           }},
          {"any origin with credentials, and no origins at all",
           withBindings(rules("CORSRules: {any: {AllowOrigins: ['*'], AllowCredentials: true}, none: {MaxAge: 1}}"), "",
                        ""),
           true,
           {{&ErrCORSWildcardWithCredentials, finding(ErrCORSWildcardWithCredentials, ": rule any")},
            {&ErrInvalidCORSValue,
             finding(ErrInvalidCORSValue, ": rule none, AllowOrigins \"(none: no origin would be allowed)\"")}},
           {}},
          {"entries that are not IPs or CIDRs, and an empty rule",
           withBindings(rules("IPAccessRules: {bad: {Allow: ['10.0.0.0/33', 'example.com', '10.0.0.1/'], "
                              "Deny: ['fe80::/129']}, open: {Allow: []}}"),
                        "", ""),
           true,
           {{&ErrInvalidIPAccessEntry, finding(ErrInvalidIPAccessEntry, ": rule bad, Allow \"10.0.0.0/33\"")},
            {&ErrInvalidIPAccessEntry, finding(ErrInvalidIPAccessEntry, ": rule bad, Allow \"example.com\"")},
            {&ErrInvalidIPAccessEntry, finding(ErrInvalidIPAccessEntry, ": rule bad, Allow \"10.0.0.1/\"")},
            {&ErrInvalidIPAccessEntry, finding(ErrInvalidIPAccessEntry, ": rule bad, Deny \"fe80::/129\"")}},
           {{&WarnIPAccessRuleEmpty, finding(WarnIPAccessRuleEmpty, ": rule open")}}},
          {"unknown and repeated encodings, sizes and content types",
           withBindings(rules("CompressionRules: {c: {Encodings: [deflate, gzip, GZIP], MinBytes: -5, "
                              "ContentTypes: [json, '*/*']}}"),
                        "", ""),
           true,
           {{&ErrInvalidCompressionValue, finding(ErrInvalidCompressionValue, ": rule c, Encodings \"deflate\"")},
            {&ErrInvalidCompressionValue,
             finding(ErrInvalidCompressionValue, ": rule c, Encodings \"gzip (listed twice)\"")},
            {&ErrInvalidCompressionValue, finding(ErrInvalidCompressionValue, ": rule c, MinBytes \"-5\"")},
            {&ErrInvalidCompressionValue, finding(ErrInvalidCompressionValue, ": rule c, ContentTypes \"json\"")},
            {&ErrInvalidCompressionValue, finding(ErrInvalidCompressionValue, ": rule c, ContentTypes \"*/*\"")}},
           {}},
          {"bindings to rules that don't exist, and negative body limits",
           withBindings("", ", CORSRule: nope, MaxRequestBodyBytes: -1", ", IPAccessRule: nope",
                        "CompressionRule: nope"),
           true,
           {{&ErrServerCORSRuleMissing, finding(ErrServerCORSRuleMissing, ": server s, rule nope")},
            {&ErrRouteIPAccessRuleMissing, finding(ErrRouteIPAccessRuleMissing, ": route r, rule nope")},
            {&ErrGlobalCompressionRuleMissing, finding(ErrGlobalCompressionRuleMissing, " rule nope")},
            {&ErrInvalidBodyLimit, finding(ErrInvalidBodyLimit, ": server s, MaxRequestBodyBytes -1")}},
           {}},
      });
}

TEST(ValidateUsageControlConfig, Burst) {
  auto rule = [](const std::string& body) {
    return "Rules: {UsageControlRules: {u: {LimitType: RateLimit, RequestCount: 10" + body + "}}}\n" +
           std::string(kServerAndRoute);
  };
  run(GatewayConfigParser::ValidateUsageControlConfig,
      {
          {"one and RequestCount", rule(", WindowTime: 1m, Burst: 1"), false, {}, {}},
          {"at RequestCount", rule(", WindowTime: 1m, Burst: 10"), false, {}, {}},
          {"below one", rule(", WindowTime: 1m, Burst: 0"), false,
           {{&ErrInvalidBurst, finding(ErrInvalidBurst, ": rule name: u, Burst 0")}}, {}},
          {"above RequestCount", rule(", WindowTime: 1m, Burst: 11"), false,
           {{&ErrInvalidBurst, finding(ErrInvalidBurst, ": rule name: u, Burst 11")}}, {}},
          {"on a quota", rule(", Burst: 3, ReportHeaders: true"), true, {},
           {{&WarnInfiniteTimeWindow, finding(WarnInfiniteTimeWindow, ": rule name: u")},
            {&WarnBurstOnQuota, finding(WarnBurstOnQuota, ": rule name: u")}}},
          {"on a quota, warnings off", rule(", Burst: 3"), false, {}, {}},
      });
}

}  // namespace
}  // namespace velquor::config
