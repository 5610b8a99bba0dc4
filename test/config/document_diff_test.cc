#include "config/document_diff.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "base/digest.h"
#include "config/decode_json.h"
#include "config/parser.h"
#include "config/redact.h"

namespace velquor::config {

// Failures show a diff as its report.
void PrintTo(const DocumentDiff& diff, std::ostream* out) { *out << EncodeDiffReport({"", "", diff}); }
void PrintTo(const DiffReport& report, std::ostream* out) { *out << EncodeDiffReport(report); }

namespace {

constexpr std::string_view kBase = R"({
  "ApiVersion": "v1Beta",
  "Rules": {
    "HeaderRules": {"strict": {"Mode": "Custom", "CustomHeadersList": ["Accept"],
                               "Set": {"X-Env": "prod", "X-Key": "k1"}}},
    "ClientIDRules": {"byIp": {"Modes": ["IP"]}},
    "UsageControlRules": {"perMinute": {"LimitType": "RateLimit", "RequestCount": 100, "WindowTime": "1m"},
                          "perHour": {"LimitType": "RateLimit", "RequestCount": 1000, "WindowTime": "1h"}},
    "AccessLogRules": {"errors": {"MinStatus": 500}}
  },
  "GlobalConfig": {"HeaderRule": "strict", "AccessLogRule": "errors"},
  "ServerConfigs": {
    "users": {"URL": "https://users.internal:8443", "TLS": {"InsecureSkipVerify": true}},
    "legacy": {"URL": "http://legacy:80"}
  },
  "ServerRoutes": {
    "users": {"TargetServer": "users", "PathPattern": "/users", "UsageControlRules": ["perMinute", "perHour"]},
    "legacy": {"TargetServer": "legacy", "PathPattern": "/legacy", "AuthMethod": "jwt"}
  },
  "AuthMethods": {
    "jwt": {"Mode": "Bearer", "SigningMethod": "HS256", "KeyRef": "env:JWT_KEY", "RefuseOnMissing": true}
  }
})";

GlobalSetup decoded(std::string_view json) {
  GlobalSetup doc;
  EXPECT_TRUE(DecodeJsonDocument(json, doc)) << json;
  return doc;
}

// A validated document, as the gate and the diff route hold them.
GlobalSetup validated(GlobalSetup doc) {
  ParseResult parsed = GatewayConfigParser::Parse(std::move(doc), {}, {}, false);
  for (const auto& e : parsed.errors) ADD_FAILURE() << e.message;
  return parsed.document ? std::move(*parsed.document) : GlobalSetup{};
}

TEST(DiffDocumentsTest, ReportsEachTableAndTheKeysThatDiffer) {
  struct Case {
    const char* name;
    std::function<void(GlobalSetup&)> edit;
    DocumentDiff want;
  };
  const Case cases[] = {
      {"identical", [](GlobalSetup&) {}, {}},
      {"server added and removed",
       [](GlobalSetup& d) {
         d.Servers.erase("legacy");
         d.ServerRoutes["legacy"].TargetServer = "billing";
         d.Servers["billing"] = ServerSetup{.URL = "http://billing:80"};
       },
       {.servers = {.added = {"billing"}, .removed = {"legacy"}},
        .routes = {.changed = {{"legacy", {"TargetServer"}}}}}},
      {"server changed, inside a block too",
       [](GlobalSetup& d) {
         d.Servers["users"].URL = "https://users.internal:9443";
         d.Servers["users"].TLS->InsecureSkipVerify = false;
         d.Servers["legacy"].MaxRequests = 10;
       },
       {.servers = {.changed = {{"legacy", {"MaxRequests"}}, {"users", {"URL", "TLS.InsecureSkipVerify"}}}}}},
      {"route changed in one key",
       [](GlobalSetup& d) { d.ServerRoutes["users"].AddPrefixToFinalRoute = "/v2"; },
       {.routes = {.changed = {{"users", {"AddPrefixToFinalRoute"}}}}}},
      {"the order of a list counts",
       [](GlobalSetup& d) { d.ServerRoutes["users"].binding.UsageControlRules = {"perHour", "perMinute"}; },
       {.routes = {.changed = {{"users", {"UsageControlRules"}}}}}},
      {"a block added names the block",
       [](GlobalSetup& d) { d.ServerRoutes["users"].Retries = RouteRetries{.Attempts = 2}; },
       {.routes = {.changed = {{"users", {"Retries"}}}}}},
      {"rule tables",
       [](GlobalSetup& d) {
         d.Rules->HeaderRules["strict"].Set["X-Env"] = "staging";
         d.Rules->HeaderRules["strict"].Remove = {"X-Debug"};
         d.Rules->ClientIDRules["byKey"] = ClientIDRule{.Modes = {"HeaderXApiKey"}};
         d.Rules->UsageControlRules["perHour"].RequestCount = 2000;
         d.Rules->UsageControlRules["perHour"].TimeWindow.reset();
         d.Rules->AccessLogRules.erase("errors");
         d.Global->AccessLogRule.clear();
       },
       {.headerRules = {.changed = {{"strict", {"Remove", "Set.X-Env"}}}},
        .clientIdRules = {.added = {"byKey"}},
        .usageControlRules = {.changed = {{"perHour", {"RequestCount", "WindowTime"}}}},
        .accessLogRules = {.removed = {"errors"}},
        .globalConfig = {"AccessLogRule"}}},
      {"auth method",
       [](GlobalSetup& d) { d.AuthMethods["jwt"].RefuseOnExpired = true; },
       {.authMethods = {.changed = {{"jwt", {"RefuseOnExpired"}}}}}},
      {"GlobalConfig binding changed and added",
       [](GlobalSetup& d) {
         d.Global->HeaderRule.clear();
         d.Global->AuthMethod = "jwt";
       },
       {.globalConfig = {"AuthMethod", "HeaderRule"}}},
      {"GlobalConfig emptied",
       [](GlobalSetup& d) { d.Global = RuleBinding{}; },
       {.globalConfig = {"HeaderRule", "AccessLogRule"}}},
  };
  const GlobalSetup running = validated(decoded(kBase));
  for (const auto& c : cases) {
    GlobalSetup edited = decoded(kBase);
    c.edit(edited);
    ParseResult parsed = GatewayConfigParser::Parse(std::move(edited), {}, {}, false);
    ASSERT_TRUE(parsed.document) << c.name;
    const DocumentDiff diff = DiffDocuments(running, *parsed.document);
    EXPECT_EQ(diff, c.want) << c.name;
    EXPECT_EQ(diff.empty(), EncodeJsonDocument(running) == EncodeJsonDocument(*parsed.document)) << c.name;
  }
}

TEST(DiffDocumentsTest, WrittenFormAloneIsNamedAmongTheOtherKeys) {
  // Nothing is bound or defined differently, yet the fingerprints differ: the diff says where.
  const GlobalSetup bare = validated(decoded(R"({"ApiVersion": "v1Beta",
      "ServerConfigs": {"s": {"URL": "http://s:80"}},
      "ServerRoutes": {"r": {"TargetServer": "s", "PathPattern": "/r"}}})"));
  GlobalSetup written = bare;
  written.Rules = RulesRegistry{};
  written.Global = RuleBinding{};
  const DocumentDiff diff = DiffDocuments(bare, written);
  EXPECT_EQ(diff.other, (std::vector<std::string>{"Rules", "GlobalConfig"}));
  EXPECT_FALSE(diff.empty());
  EXPECT_TRUE(DiffDocuments(written, written).empty());

  // A block that comes with an entry is that entry's change and nothing more.
  GlobalSetup filled = bare;
  filled.Rules = RulesRegistry{.HeaderRules = {{"h", HeaderRule{.Mode = "All"}}}};
  filled.Global = RuleBinding{.HeaderRule = "h"};
  EXPECT_EQ(DiffDocuments(bare, filled),
            (DocumentDiff{.headerRules = {.added = {"h"}}, .globalConfig = {"HeaderRule"}}));
  EXPECT_EQ(DiffDocuments(filled, bare),
            (DocumentDiff{.headerRules = {.removed = {"h"}}, .globalConfig = {"HeaderRule"}}));
}

TEST(DiffDocumentsTest, OrderInTheFileAndNormalisedSpellingsAreNoChange) {
  const GlobalSetup running = validated(decoded(kBase));
  // The same document with every map written in another order, keys in other letter cases
  // and values that validation normalises (a URL with blanks around it).
  const GlobalSetup reordered = validated(decoded(R"({
  "AuthMethods": {
    "jwt": {"RefuseOnMissing": true, "KeyRef": "env:JWT_KEY", "SigningMethod": "HS256", "Mode": "Bearer"}
  },
  "ServerRoutes": {
    "legacy": {"AuthMethod": "jwt", "PathPattern": "/legacy", "TargetServer": "legacy"},
    "users": {"UsageControlRules": ["perMinute", "perHour"], "PathPattern": "/users", "TargetServer": "users"}
  },
  "serverconfigs": {
    "legacy": {"URL": "  http://legacy:80 "},
    "users": {"tls": {"InsecureSkipVerify": true}, "url": "https://users.internal:8443"}
  },
  "GlobalConfig": {"AccessLogRule": "errors", "HeaderRule": "strict"},
  "Rules": {
    "AccessLogRules": {"errors": {"MinStatus": 500}},
    "UsageControlRules": {"perHour": {"WindowTime": "1h", "RequestCount": 1000, "LimitType": "RateLimit"},
                          "perMinute": {"LimitType": "RateLimit", "RequestCount": 100, "WindowTime": "1m"}},
    "ClientIDRules": {"byIp": {"Modes": ["IP"]}},
    "HeaderRules": {"strict": {"Set": {"X-Key": "k1", "X-Env": "prod"}, "CustomHeadersList": ["Accept"],
                               "Mode": "Custom"}}
  },
  "ApiVersion": "v1Beta"
})"));
  EXPECT_EQ(DiffDocuments(running, reordered), DocumentDiff{});
  EXPECT_EQ(ConfigFingerprint(running), ConfigFingerprint(reordered));
}

TEST(DiffReportTest, WrittenFormIsStableAndReadsBack) {
  DiffReport report{"3f2a9c1b0e7d", "8c0d5e7a1b2c", {}};
  report.diff.servers = {.added = {"billing"}, .removed = {"legacy"}, .changed = {{"users", {"URL", "TLS"}}}};
  report.diff.globalConfig = {"AuthMethod"};
  const std::string empty = R"({"added":[],"removed":[],"changed":[]})";
  EXPECT_EQ(EncodeDiffReport(report),
            R"({"running_fingerprint":"3f2a9c1b0e7d","proposed_fingerprint":"8c0d5e7a1b2c","identical":false,)"
            R"("sections":{"ServerConfigs":{"added":["billing"],"removed":["legacy"],)"
            R"("changed":[{"name":"users","keys":["URL","TLS"]}]},"ServerRoutes":)" + empty +
                R"(,"HeaderRules":)" + empty + R"(,"ClientIDRules":)" + empty + R"(,"UsageControlRules":)" + empty +
                R"(,"AccessLogRules":)" + empty + R"(,"AuthMethods":)" + empty +
                R"(},"global_config":["AuthMethod"],"other":[]})");
  auto back = DecodeDiffReport(EncodeDiffReport(report));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, report);
  EXPECT_NE(EncodeDiffReport(DiffReport{"a", "a", {}}).find(R"("identical":true)"), std::string::npos);
}

TEST(DiffReportTest, UnreadableReportsNameTheirFirstProblem) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "not JSON"},
      {"[]", "not a JSON object"},
      {R"({"proposed_fingerprint":"b"})", "running_fingerprint: not a text"},
      {R"({"running_fingerprint":"a","proposed_fingerprint":"b"})", "sections: missing"},
      {R"({"running_fingerprint":"a","proposed_fingerprint":"b","sections":{}})", "sections.ServerConfigs: missing"},
      {R"({"running_fingerprint":"a","proposed_fingerprint":"b","sections":{"ServerConfigs":)"
       R"({"added":[1],"removed":[],"changed":[]}}})",
       "sections.ServerConfigs.added[0]: not a text"},
  };
  for (const auto& [json, problem] : cases) {
    auto decoded = DecodeDiffReport(json);
    ASSERT_FALSE(decoded) << json;
    EXPECT_EQ(decoded.error(), problem) << json;
  }
}

TEST(RedactSecretsTest, HeaderValuesAndUserInformationOnly) {
  GlobalSetup doc = decoded(kBase);
  doc.Servers["users"].URL = "https://svc:p%40ss@users.internal:8443/base?next=a@b";
  doc.Servers["legacy"].URL = "http://@legacy:80/x@y";  // no user information to hide
  const std::string before = EncodeJsonDocument(doc);
  EXPECT_EQ(RedactSecrets(doc), 3u);
  EXPECT_EQ(doc.Rules->HeaderRules["strict"].Set,
            (std::map<std::string, std::string>{{"X-Env", "REDACTED"}, {"X-Key", "REDACTED"}}));
  EXPECT_EQ(doc.Servers["users"].URL, "https://REDACTED@users.internal:8443/base?next=a@b");
  EXPECT_EQ(doc.Servers["legacy"].URL, "http://@legacy:80/x@y");
  EXPECT_EQ(doc.AuthMethods["jwt"].KeyRef, "env:JWT_KEY");
  GlobalSetup plain = decoded(kBase);
  plain.Rules->HeaderRules["strict"].Set.clear();
  EXPECT_EQ(RedactSecrets(plain), 0u);
  EXPECT_NE(EncodeJsonDocument(doc), before);
}

TEST(ConfigFingerprintTest, FirstTwelveHexDigitsOfTheWrittenForm) {
  const GlobalSetup doc = validated(decoded(kBase));
  EXPECT_EQ(ConfigFingerprint(doc), base::sha256Hex(EncodeJsonDocument(doc)).substr(0, 12));
  GlobalSetup nan = doc;
  nan.Rules->AccessLogRules["errors"].MinLatencyMs = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ConfigFingerprint(nan), "unknown");
}

}  // namespace
}  // namespace velquor::config
