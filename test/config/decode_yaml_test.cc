/*
 * These tests feed YAML text to DecodeYamlStrict and check either the GlobalSetup it fills or the
 * error it returns. The success tests compare decoded structures as a whole, so a field that is
 * lost or misplaced shows up as a mismatch. The failure tests fix the reported line numbers, the
 * wording and the order of problems, which makes the error text part of the decoder's contract.
 * Each decode gets a fresh GlobalSetup, and the result is asserted to have failed before its error
 * is read.
 */
#include "config/decode_yaml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velquor::config {

// GoogleTest finds this overload by argument-dependent lookup when a comparison of problem lists
// fails. It therefore sits in the named namespace, because lookup from the test library would not
// reach into the unnamed one below. Without it a mismatch would be printed as raw bytes.
void PrintTo(const YamlProblem& p, std::ostream* os) { *os << "{line " << p.line << ": " << p.message << "}"; }

namespace {

constexpr std::string_view kFullDocument = R"(ApiVersion: v1Beta
Rules:
  HeaderRules:
    strict:
      Mode: Custom
      CustomHeadersList: [X-Trace-Id, Accept]
      Remove:
        - X-Debug
      Set:
        X-Env: prod
      ForwardAuthorization: false
      ForwardCookies: true
      PreserveHost: true
  ClientIDRules:
    byKey:
      Modes: [HeaderXApiKey, CustomHeader, IP]
      CookieCustomValue: session
      HeaderCustomValue: X-Client
      QueryStringCustomValue: client
  UsageControlRules:
    perMinute:
      LimitType: RateLimit
      RequestCount: 100
      WindowTime: 1m
    lifetime:
      LimitType: Quota
      RequestCount: 5000
  AccessLogRules:
    errors:
      Enabled: false
      Methods: [get, POST]
      ExcludePathPatterns: [/health]
      StatusCodes: [500, 503]
      MinStatus: 400
      MinLatencyMs: 250.5
      SampleRate: 0.25
GlobalConfig:
  HeaderRule: strict
  ClientIDRule: byKey
  AccessLogRule: errors
  UsageControlRules: [perMinute]
  AuthMethod: jwt
ServerConfigs:
  users:
    ApiVersion: v1
    URL: https://users.internal:8443
    TLS:
      InsecureSkipVerify: true
      CACertFile: users-ca.pem
    UsageControlMode: Strict
    HeaderRule: strict
    ClientIDRule: byKey
    AccessLogRule: errors
    UsageControlRules: [lifetime, perMinute]
    AuthMethod: jwt
  plain:
    URL: http://plain:80
ServerRoutes:
  api:
    TargetServer: users
    PathPattern: /api/users
    RemovePathPatternFromFinalRoute: true
    AddPrefixToFinalRoute: /v2
    UsageControlMode: Cascade
    HeaderRule: strict
    ClientIDRule: byKey
    AccessLogRule: errors
    UsageControlRules: [perMinute]
    AuthMethod: jwt
AuthMethods:
  jwt:
    Mode: RawHeader
    SigningMethod: HS256
    HeaderName: X-Token
    KeyRef: env:JWT_KEY
    Issuer: https://issuer.example
    Audience: gateway
    IdClaimName: sub
    RefuseOnMissing: true
    RefuseOnExpired: true
)";

TEST(DecodeYamlTest, FullDocumentFillsEveryField) {
  GlobalSetup doc;
  auto decoded = DecodeYamlStrict(kFullDocument, doc);
  // The streamed error text is evaluated only when the assertion fails, so error() is not touched
  // after a successful decode.
  ASSERT_TRUE(decoded) << decoded.error().message;

  // GlobalConfig and route "api" write out the same five settings, so both are compared with this
  // one value. Server "users" lists two usage rules and needs its own expectation.
  const RuleBinding binding{.HeaderRule = "strict",
                            .ClientIDRule = "byKey",
                            .AccessLogRule = "errors",
                            .UsageControlRules = {"perMinute"},
                            .AuthMethod = "jwt"};
  EXPECT_EQ(doc.ApiVersion, "v1Beta");
  // The YAML key and the member name can differ: WindowTime in the text arrives in TimeWindow.
  // Rule "lifetime" gives no window, so its TimeWindow must keep the default. The method "get"
  // stays in lower case, which shows that decoding copies the text and does not normalise it.
  EXPECT_EQ(doc.Rules, (RulesRegistry{
                           .HeaderRules = {{"strict", HeaderRule{.Mode = "Custom",
                                                                 .CustomHeadersList = {"X-Trace-Id", "Accept"},
                                                                 .Remove = {"X-Debug"},
                                                                 .Set = {{"X-Env", "prod"}},
                                                                 .ForwardAuthorization = false,
                                                                 .ForwardCookies = true,
                                                                 .PreserveHost = true}}},
                           .ClientIDRules = {{"byKey", ClientIDRule{.Modes = {"HeaderXApiKey", "CustomHeader", "IP"},
                                                                    .CookieCustomValue = "session",
                                                                    .HeaderCustomValue = "X-Client",
                                                                    .QueryStringCustomValue = "client"}}},
                           .UsageControlRules = {{"perMinute", UsageControlRule{.LimitType = "RateLimit",
                                                                                .RequestCount = 100,
                                                                                .TimeWindow = "1m"}},
                                                 {"lifetime", UsageControlRule{.LimitType = "Quota",
                                                                               .RequestCount = 5000}}},
                           .AccessLogRules = {{"errors", AccessLogRule{.Enabled = false,
                                                                       .Methods = {"get", "POST"},
                                                                       .ExcludePathPatterns = {"/health"},
                                                                       .StatusCodes = {500, 503},
                                                                       .MinStatus = 400,
                                                                       .MinLatencyMs = 250.5,
                                                                       .SampleRate = 0.25}}},
                       }));
  // Global can be empty, and an empty one would not equal a binding, so this checks presence and
  // content together.
  EXPECT_EQ(doc.Global, binding);
  // In the YAML the rule references stand beside URL and TLS, but they are stored in the nested
  // binding. The usage rules are expected in the order they are written, lifetime before
  // perMinute.
  EXPECT_EQ(doc.Servers.at("users"),
            (ServerSetup{.ApiVersion = "v1",
                         .URL = "https://users.internal:8443",
                         .TLS = ServerTLS{.InsecureSkipVerify = true, .CACertFile = "users-ca.pem"},
                         .UsageControlMode = "Strict",
                         .binding = {.HeaderRule = "strict",
                                     .ClientIDRule = "byKey",
                                     .AccessLogRule = "errors",
                                     .UsageControlRules = {"lifetime", "perMinute"},
                                     .AuthMethod = "jwt"}}));
  // Although GlobalConfig names a rule of each kind, this server's binding stays empty. Decoding
  // does not merge global settings into servers, so code that needs the effective settings has to
  // combine them itself.
  EXPECT_EQ(doc.Servers.at("plain"), ServerSetup{.URL = "http://plain:80"});
  // Comparing the whole map also proves that no extra route was created.
  EXPECT_EQ(doc.ServerRoutes, (std::map<RouteName, RouteSetup>{
                                  {"api", RouteSetup{.TargetServer = "users",
                                                     .PathPattern = "/api/users",
                                                     .RemovePathPatternFromFinalRoute = true,
                                                     .AddPrefixToFinalRoute = "/v2",
                                                     .UsageControlMode = "Cascade",
                                                     .binding = binding}}}));
  // KeyRef keeps its literal text "env:JWT_KEY"; the decoder does not look up the variable.
  EXPECT_EQ(doc.AuthMethods, (std::map<AuthMethodName, AuthMethod>{
                                 {"jwt", AuthMethod{.Mode = "RawHeader",
                                                    .SigningMethod = "HS256",
                                                    .HeaderName = "X-Token",
                                                    .KeyRef = "env:JWT_KEY",
                                                    .Issuer = "https://issuer.example",
                                                    .Audience = "gateway",
                                                    .IdClaimName = "sub",
                                                    .RefuseOnMissing = true,
                                                    .RefuseOnExpired = true}}}));
}

// Covers the difference between a key that is null and one that holds an empty block, and shows
// that the plain word yes is accepted as a boolean.
TEST(DecodeYamlTest, AbsentNullAndEmptyValues) {
  GlobalSetup doc;
  auto decoded = DecodeYamlStrict(R"(ApiVersion: 1
GlobalConfig:
ServerConfigs:
  a:
    URL: "http://a"
    TLS: {}
  b:
    URL: http://b
    TLS: ~
Rules:
  HeaderRules:
    h:
      Mode: All
      ForwardCookies: null
      PreserveHost: yes
)",
                                  doc);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(doc.ApiVersion, "1");  // any scalar is accepted as text
  // GlobalConfig is written with nothing after the colon, which YAML reads as null, so it counts
  // as absent and not as an empty binding.
  EXPECT_FALSE(doc.Global.has_value());
  EXPECT_EQ(doc.Servers.at("a").TLS, ServerTLS{});  // an empty block is present
  // The tilde is YAML's other spelling of null and has the same effect as leaving TLS out.
  EXPECT_FALSE(doc.Servers.at("b").TLS.has_value());
  const HeaderRule& h = doc.Rules->HeaderRules.at("h");
  // An explicit null leaves the setting unset, which callers can tell apart from false.
  EXPECT_FALSE(h.ForwardCookies.has_value());
  EXPECT_TRUE(h.PreserveHost);
}

// Unknown keys and values of the wrong type do not stop decoding: the SampleRate case yields three
// problems from one document, while the valid 200 in the same list yields none.
TEST(DecodeYamlTest, ProblemsAreListedWithTheirLines) {
  struct Case {
    std::string yaml;
    std::vector<YamlProblem> problems;
  };
  const Case cases[] = {
      {"ApiVersoin: v1Beta\n", {{1, "field ApiVersoin not found in type config_models.GlobalSetup"}}},
      {"Rules:\n  ClientIDRules:\n    r:\n      Mode: [IP]\n",
       {{4, "field Mode not found in type config_models.ClientIDRule"}}},
      {"ServerConfigs:\n  s:\n    URL: http://s\n    HeaderRules: h\n",
       {{4, "field HeaderRules not found in type config_models.ServerSetup"}}},
      {"ServerRoutes:\n  r:\n    Target: s\n", {{3, "field Target not found in type config_models.RouteSetup"}}},
      {"GlobalConfig:\n  URL: x\n", {{2, "field URL not found in type config_models.RuleBinding"}}},
      {"ServerConfigs:\n  s:\n    TLS:\n      Verify: true\n",
       {{4, "field Verify not found in type config_models.ServerTLS"}}},
      {"AuthMethods:\n  a:\n    Key: k\n", {{3, "field Key not found in type config_models.AuthMethod"}}},
      {"Rules:\n  Headers: {}\n", {{2, "field Headers not found in type config_models.RulesRegistry"}}},
      {"ServerRoutes:\n  r:\n    RemovePathPatternFromFinalRoute: maybe\n",
       {{3, "cannot construct !!str `maybe` into bool"}}},
      {"Rules:\n  HeaderRules:\n    h:\n      PreserveHost: definitely-not\n",
       {{4, "cannot construct !!str `definit...` into bool"}}},
      {"Rules:\n  HeaderRules:\n    h:\n      ForwardAuthorization: \"false\"\n",
       {{4, "cannot construct !!str `false` into bool"}}},
      {"ServerConfigs:\n  s:\n    URL: [a, b]\n", {{3, "cannot construct !!seq into string"}}},
      {"GlobalConfig:\n  UsageControlRules: strict\n",
       {{2, "cannot construct !!str `strict` into []types.RuleName"}}},
      {"GlobalConfig:\n  HeaderRule: {a: b}\n", {{2, "cannot construct !!map into types.RuleName"}}},
      {"ServerConfigs: none\n",
       {{1, "cannot construct !!str `none` into map[types.ServerName]config_models.ServerSetup"}}},
      {"ServerConfigs:\n  s: 12\n", {{2, "cannot construct !!int `12` into config_models.ServerSetup"}}},
      {"Rules:\n  UsageControlRules:\n    u:\n      RequestCount: 1.5\n",
       {{4, "cannot construct !!float `1.5` into int"}}},
      {"Rules:\n  UsageControlRules:\n    u:\n      RequestCount: \"10\"\n",
       {{4, "cannot construct !!str `10` into int"}}},
      {"Rules:\n  UsageControlRules:\n    u:\n      RequestCount: 99999999999999999999\n",
       {{4, "cannot construct !!float `9999999...` into int"}}},  // too large for an integer
      {"Rules:\n  AccessLogRules:\n    a:\n      SampleRate: half\n      StatusCodes: [200, abc, true]\n",
       {{4, "cannot construct !!str `half` into float64"},
        {5, "cannot construct !!str `abc` into int"},
        {5, "cannot construct !!bool `true` into int"}}},
      {"Rules:\n  AccessLogRules:\n    a:\n      MinStatus: 3000000000\n",
       {{4, "cannot construct !!int `3000000000` into int"}}},
      {"- ApiVersion: v1Beta\n", {{1, "cannot construct !!seq into config_models.GlobalSetup"}}},
      {"ServerRoutes:\n  api:\n    PathPattern: /a\n  web:\n    PathPattern: /w\n  api:\n    PathPattern: /b\n",
       {{6, R"(mapping key "api" already defined at line 2)"}}},
      {"ApiVersion: v1Beta\nBogus: 1\nApiVersion: v2\n",
       {{3, R"(mapping key "ApiVersion" already defined at line 1)"},
        {2, "field Bogus not found in type config_models.GlobalSetup"}}},
  };
  for (const auto& c : cases) {
    GlobalSetup doc;
    auto decoded = DecodeYamlStrict(c.yaml, doc);
    // A failed ASSERT leaves the whole test, so the remaining cases are skipped; this is needed
    // because error() must not be read from a successful result. The streamed YAML identifies the
    // case.
    ASSERT_FALSE(decoded) << c.yaml;
    // The comparison covers order as well as content, so sorting the problems by line would break
    // the last case.
    EXPECT_EQ(decoded.error().yamlProblems, c.problems) << c.yaml;
    // Decoding problems are described by the list alone, and kind stays null.
    EXPECT_EQ(decoded.error().kind, nullptr);
  }
}

// Fixes the combined text: one heading line, then each problem indented by two spaces with its
// line number, and no newline at the end.
TEST(DecodeYamlTest, ProblemListMessage) {
  GlobalSetup doc;
  auto decoded = DecodeYamlStrict("Bogus: 1\nServerConfigs:\n  s:\n    URL: [x]\n", doc);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message,
            "yaml: unmarshal errors:\n"
            "  line 1: field Bogus not found in type config_models.GlobalSetup\n"
            "  line 4: cannot construct !!seq into string");
}

TEST(DecodeYamlTest, DocumentCount) {
  struct Case {
    std::string yaml, message;
    std::vector<YamlProblem> problems;
  };
  const Case cases[] = {
      {"", "yaml: no documents in stream", {}},
      {"# only a comment\n\n", "yaml: no documents in stream", {}},
      {"ApiVersion: v1Beta\n---\nApiVersion: v1Beta\n", "yaml: expected single document, found multiple",
       {{0, "yaml: expected single document, found multiple"}}},
  };
  for (const auto& c : cases) {
    GlobalSetup doc;
    auto decoded = DecodeYamlStrict(c.yaml, doc);
    ASSERT_FALSE(decoded) << c.yaml;
    EXPECT_EQ(decoded.error().message, c.message);
    EXPECT_EQ(decoded.error().yamlProblems, c.problems);
  }
}

// Problems inside the first document hide the complaint about a second one: the list holds the
// unknown field and nothing about the document count.
TEST(DecodeYamlTest, ProblemsOfTheFirstDocumentComeBeforeTheDocumentCount) {
  GlobalSetup doc;
  auto decoded = DecodeYamlStrict("Bogus: 1\n---\nApiVersion: v1Beta\n", doc);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().yamlProblems,
            (std::vector<YamlProblem>{{1, "field Bogus not found in type config_models.GlobalSetup"}}));
}

// The three inputs are an unclosed list, an alias without an anchor and a wrongly indented key.
// Unlike field problems, a syntax error ends decoding at once, so there is a single entry.
TEST(DecodeYamlTest, SyntaxErrorIsOneEntryWithItsLine) {
  for (std::string yaml : {"ApiVersion: v1Beta\nServerConfigs: [a, b\n", "ApiVersion: v1Beta\nRules: *missing\n",
                           "ApiVersion: v1Beta\n  bad: indent\n"}) {
    GlobalSetup doc;
    auto decoded = DecodeYamlStrict(yaml, doc);
    ASSERT_FALSE(decoded) << yaml;
    // The size has to be asserted before element 0 is read below, as indexing an empty vector is
    // undefined.
    ASSERT_EQ(decoded.error().yamlProblems.size(), 1u) << decoded.error().message;
    const YamlProblem& p = decoded.error().yamlProblems[0];
    EXPECT_GE(p.line, 2) << decoded.error().message;
    // A syntax error has its own one-line form, without the "unmarshal errors" heading used for
    // problem lists.
    EXPECT_EQ(decoded.error().message, "yaml: line " + std::to_string(p.line) + ": " + p.message);
  }
}

// Streams on which the YAML library's own document loop never returns.
TEST(DecodeYamlTest, StreamsThatStallTheParserAreSyntaxErrors) {
  // A regression here would show as a test that hangs, not as a failed check. In the last input
  // the hex escape ends before S, because S is not a hexadecimal digit.
  for (std::string yaml : {",", ", a", ",S,\xaeS"}) {
    GlobalSetup doc;
    auto decoded = DecodeYamlStrict(yaml, doc);
    ASSERT_FALSE(decoded) << yaml;
    // Just the prefix is checked, so the line and the wording may change freely.
    EXPECT_TRUE(decoded.error().message.starts_with("yaml: ")) << decoded.error().message;
  }
}

// Rule "b" is an alias of "a" and must decode to an equal rule. The second half checks that the
// decoder limits how much text aliases may produce, whatever the size of the input.
TEST(DecodeYamlTest, AliasesAreFollowedButNotExpandedWithoutBound) {
  GlobalSetup doc;
  auto decoded = DecodeYamlStrict(R"(Rules:
  HeaderRules:
    a: &base
      Mode: All
      Remove: [X-A]
    b: *base
)",
                                  doc);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(doc.Rules->HeaderRules.at("b"), doc.Rules->HeaderRules.at("a"));

  // Two thousand references to a 1 MB text would copy 2 GB.
  std::string bomb = "ApiVersion: &big '" + std::string(1 << 20, 'x') + "'\nGlobalConfig:\n  UsageControlRules: [*big";
  // Counting starts at 1 because the list already opens with one *big, which gives 2000 in total.
  // The other 1999 references add six bytes each, about 12 KB, so the input stays close to 1 MB
  // while its expansion would be some two thousand times larger.
  for (int i = 1; i < 2000; ++i) bomb += ", *big";
  bomb += "]\n";
  // A separate target keeps the rules decoded above out of this check.
  GlobalSetup bombed;
  decoded = DecodeYamlStrict(bomb, bombed);
  ASSERT_FALSE(decoded);
  // This error concerns the document as a whole, so its message has no line number.
  EXPECT_EQ(decoded.error().message, "yaml: document contains excessive aliasing");
}

}  // namespace
}  // namespace velquor::config
