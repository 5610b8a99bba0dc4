#include "config/decode_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "config/decode_yaml.h"
#include "config/parser.h"
#include "temp_dir.h"

namespace velquor::config {
namespace {

// Every key of the document, spelled in assorted letter cases.
constexpr std::string_view kFullDocument = R"({
  "apiversion": "v1Beta",
  "RULES": {
    "headerRules": {
      "strict": {"Mode": "Custom", "customheaderslist": ["X-Trace-Id", "Accept"], "Remove": ["X-Debug"],
                 "Set": {"X-Env": "prod"}, "ForwardAuthorization": false, "forwardCookies": true, "PreserveHost": true}
    },
    "ClientIDRules": {
      "byKey": {"Modes": ["HeaderXApiKey", "CustomHeader", "IP"], "CookieCustomValue": "session",
                "HeaderCustomValue": "X-Client", "querystringcustomvalue": "client"}
    },
    "UsageControlRules": {
      "perMinute": {"LimitType": "RateLimit", "requestcount": 100, "windowtime": "1m"},
      "lifetime": {"LimitType": "Quota", "RequestCount": 5000, "WindowTime": null}
    },
    "AccessLogRules": {
      "errors": {"Enabled": false, "Methods": ["get", "POST"], "ExcludePathPatterns": ["/health"],
                 "StatusCodes": [500, 503], "MinStatus": 400, "MinLatencyMs": 250.5, "SampleRate": 0.25}
    }
  },
  "GlobalConfig": {"HeaderRule": "strict", "ClientIDRule": "byKey", "AccessLogRule": "errors",
                   "UsageControlRules": ["perMinute"], "AuthMethod": "jwt"},
  "serverconfigs": {
    "users": {"ApiVersion": "v1", "url": "https://users.internal:8443",
              "tls": {"InsecureSkipVerify": true, "CACertFile": "users-ca.pem"}, "UsageControlMode": "Strict",
              "headerrule": "strict", "ClientIDRule": "byKey", "AccessLogRule": "errors",
              "UsageControlRules": ["lifetime", "perMinute"], "AuthMethod": "jwt"},
    "plain": {"URL": "http://plain:80"}
  },
  "ServerRoutes": {
    "api": {"TargetServer": "users", "PathPattern": "/api/users", "RemovePathPatternFromFinalRoute": true,
            "AddPrefixToFinalRoute": "/v2", "UsageControlMode": "Cascade", "HeaderRule": "strict",
            "ClientIDRule": "byKey", "AccessLogRule": "errors", "UsageControlRules": ["perMinute"], "AuthMethod": "jwt"}
  },
  "AuthMethods": {
    "jwt": {"Mode": "RawHeader", "SigningMethod": "HS256", "HeaderName": "X-Token", "KeyRef": "env:JWT_KEY",
            "Issuer": "https://issuer.example", "Audience": "gateway", "IdClaimName": "sub",
            "RefuseOnMissing": true, "RefuseOnExpired": true}
  }
})";

// Built by hand rather than decoded, so it can stand as an independent expectation for
// kFullDocument. The two must be changed together: a key added to the text without its member here
// makes the comparison fail. The lifetime rule has no TimeWindow because the text gives it a null
// WindowTime.
GlobalSetup fullDocument() {
  // Shared by the global configuration and the api route, whose five binding keys are the same in
  // the text. The users server spells out its own binding because its UsageControlRules list has
  // two names, and their order counts in the comparison.
  const RuleBinding binding{.HeaderRule = "strict",
                            .ClientIDRule = "byKey",
                            .AccessLogRule = "errors",
                            .UsageControlRules = {"perMinute"},
                            .AuthMethod = "jwt"};
  return GlobalSetup{
      .ApiVersion = "v1Beta",
      .Rules =
          RulesRegistry{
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
              .UsageControlRules =
                  {{"perMinute", UsageControlRule{.LimitType = "RateLimit", .RequestCount = 100, .TimeWindow = "1m"}},
                   {"lifetime", UsageControlRule{.LimitType = "Quota", .RequestCount = 5000}}},
              .AccessLogRules = {{"errors", AccessLogRule{.Enabled = false,
                                                          .Methods = {"get", "POST"},
                                                          .ExcludePathPatterns = {"/health"},
                                                          .StatusCodes = {500, 503},
                                                          .MinStatus = 400,
                                                          .MinLatencyMs = 250.5,
                                                          .SampleRate = 0.25}}},
          },
      .Global = binding,
      .Servers = {{"users", ServerSetup{.ApiVersion = "v1",
                                        .URL = "https://users.internal:8443",
                                        .TLS = ServerTLS{.InsecureSkipVerify = true, .CACertFile = "users-ca.pem"},
                                        .UsageControlMode = "Strict",
                                        .binding = {.HeaderRule = "strict",
                                                    .ClientIDRule = "byKey",
                                                    .AccessLogRule = "errors",
                                                    .UsageControlRules = {"lifetime", "perMinute"},
                                                    .AuthMethod = "jwt"}}},
                  {"plain", ServerSetup{.URL = "http://plain:80"}}},
      .ServerRoutes = {{"api", RouteSetup{.TargetServer = "users",
                                          .PathPattern = "/api/users",
                                          .RemovePathPatternFromFinalRoute = true,
                                          .AddPrefixToFinalRoute = "/v2",
                                          .UsageControlMode = "Cascade",
                                          .binding = binding}}},
      .AuthMethods = {{"jwt", AuthMethod{.Mode = "RawHeader",
                                         .SigningMethod = "HS256",
                                         .HeaderName = "X-Token",
                                         .KeyRef = "env:JWT_KEY",
                                         .Issuer = "https://issuer.example",
                                         .Audience = "gateway",
                                         .IdClaimName = "sub",
                                         .RefuseOnMissing = true,
                                         .RefuseOnExpired = true}}},
  };
}

// Field names match in any letter case: "apiversion", "RULES" and "windowtime" all reach their
// members. Map keys such as "byKey" and "X-Env" are data and are kept as written, as is the method
// "get", since decoding alone doesn't normalise. The window "1m" is stored as text and
// parsedTimeWindow stays unset, otherwise the equality would fail.
TEST(DecodeJsonTest, FullDocumentWithKeysInAnyLetterCase) {
  GlobalSetup doc;
  auto decoded = DecodeJsonDocument(kFullDocument, doc);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(doc, fullDocument());
}

// Each body must decode without error and give exactly the expected document. Comparing whole
// documents also catches a key that should have been ignored but left a trace in some member.
TEST(DecodeJsonTest, AcceptedBodies) {
  struct Case {
    std::string name, body;
    GlobalSetup expected;
  };
  // 255 arrays inside the enclosing object make 256 levels, the deepest nesting accepted here. The
  // refused bodies hold the other side of the limit with 257 opening brackets. The value sits
  // under an unknown key, so skipped values count towards the depth as well.
  const std::string deep = std::string(255, '[') + std::string(255, ']');
  // A null leaves a plain string as it was, so "a" followed by null stays "a", but it empties an
  // optional, a list or a map. A map entry whose only field is null still exists. False, zero, ""
  // and {} count as present in an optional and differ from a missing key. In the number case
  // 1e-400 is too small for a double and becomes a present 0.0, and -0 equals the default count.
  // The dotless i literals are split because a hex escape would otherwise swallow the following
  // "e" or "d" as another digit.
  const Case cases[] = {
      {"unknown keys at every level",
       R"({"Bogus":{"a":[1,{"b":null}]},"ApiVersion":"v","Rules":{"Extra":1,"UsageControlRules":{"u":)"
       R"({"RequestCount":3,"parsedTimeWindow":"1h","LimitTypes":"x"}}},"ServerConfigs":{"s":{"URL":"u","Path":"p"}}})",
       {.ApiVersion = "v",
        .Rules = RulesRegistry{.UsageControlRules = {{"u", {.RequestCount = 3}}}},
        .Servers = {{"s", {.URL = "u"}}}}},
      {"ignored values nested to the depth limit", R"({"x":)" + deep + R"(,"ApiVersion":"v"})", {.ApiVersion = "v"}},
      {"data after the first value", R"( {"ApiVersion":"v"} trailing {garbage)", {.ApiVersion = "v"}},
      {"a second value", R"({"ApiVersion":"v"}{"ApiVersion":"w"})", {.ApiVersion = "v"}},
      {"null document", "null", {}},
      {"empty object", " {}\n", {}},
      {"last repeated key wins", R"({"ApiVersion":"a","APIVERSION":"b","apiVersion":"c"})", {.ApiVersion = "c"}},
      {"null keeps a plain value", R"({"ApiVersion":"a","ApiVersion":null,"ServerConfigs":{"s":{"URL":null}}})",
       {.ApiVersion = "a", .Servers = {{"s", {}}}}},
      {"null empties optionals, lists and maps",
       R"({"Rules":{"HeaderRules":{"h":{"Remove":["a"],"ForwardCookies":true}}},"GlobalConfig":{},
          "Rules":null,"GlobalConfig":null,"ServerRoutes":{"r":{"UsageControlRules":["a"],"UsageControlRules":null}},
          "ServerConfigs":{"s":{"TLS":{},"TLS":null}}})",
       {.Servers = {{"s", {}}}, .ServerRoutes = {{"r", {}}}}},
      {"present false, zero and empty optionals",
       R"({"Rules":{"HeaderRules":{"h":{"ForwardAuthorization":false,"ForwardCookies":false}},
          "AccessLogRules":{"a":{"Enabled":false,"SampleRate":0}},"ClientIDRules":{"c":{"HeaderCustomValue":""}}},
          "GlobalConfig":{},"ServerConfigs":{"s":{"ApiVersion":"","TLS":{}}}})",
       {.Rules = RulesRegistry{.HeaderRules = {{"h", {.ForwardAuthorization = false, .ForwardCookies = false}}},
                               .ClientIDRules = {{"c", {.HeaderCustomValue = ""}}},
                               .AccessLogRules = {{"a", {.Enabled = false, .SampleRate = 0.0}}}},
        .Global = RuleBinding{},
        .Servers = {{"s", {.ApiVersion = "", .TLS = ServerTLS{}}}}}},
      {"dotless i and long s fold to I and S",
       "{\"Rule\xC5\xBF\":{\"cl\xC4\xB1" "ent\xC4\xB1" "drules\":{\"c\":{\"Modes\":[\"IP\"]}}}}",
       {.Rules = RulesRegistry{.ClientIDRules = {{"c", {.Modes = {"IP"}}}}}}},
      {"string escapes and surrogate pairs",
       R"({"ApiVersion":"a\u00e9\ud83d\ude00|\"\\\/\b\f\n\r\t|)" "\xC3\xA9\"}",
       {.ApiVersion = "a\xC3\xA9\xF0\x9F\x98\x80|\"\\/\b\f\n\r\t|\xC3\xA9"}},
      {"numbers",
       R"({"Rules":{"UsageControlRules":{"min":{"RequestCount":-9223372036854775808},"zero":{"RequestCount":-0}},
          "AccessLogRules":{"a":{"MinLatencyMs":2.5E2,"SampleRate":1e-400,"StatusCodes":[],"MinStatus":599}}}})",
       {.Rules = RulesRegistry{
            .UsageControlRules = {{"min", {.RequestCount = std::numeric_limits<std::int64_t>::min()}}, {"zero", {}}},
            .AccessLogRules = {{"a", {.MinStatus = 599, .MinLatencyMs = 250, .SampleRate = 0.0}}}}}},
  };
  // The document is created anew for each case, because decoding into a used one would keep values
  // that the next body doesn't mention. A refused body ends the test at the assertion, while a
  // wrong document is reported and the loop goes on.
  for (const auto& c : cases) {
    GlobalSetup doc;
    auto decoded = DecodeJsonDocument(c.body, doc);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(doc, c.expected) << c.name;
  }
}

// Error texts are compared in full, so wording, position and field path are all part of the
// contract. Blank input gives "EOF", a body that stops inside a value gives "unexpected EOF",
// malformed text gives a position, and well-formed text of the wrong kind names the target type.
TEST(DecodeJsonTest, RefusedBodies) {
  // There is no name here as in the accepted cases; the start of the body identifies a failing
  // case.
  struct Case {
    std::string body, error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"ApiVersion":"v1)", "unexpected EOF"},
      {"  nul", "unexpected EOF"},
      {"x", "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'x'"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {R"({"a" 1})",
       "parse error at line 1, column 6: syntax error while parsing object separator - "
       "unexpected number literal; expected ':'"},
      {R"({"a":1 "b":2})",
       "parse error at line 1, column 10: syntax error while parsing object - "
       "unexpected string literal; expected '}'"},
      {R"({"a":01})",
       "parse error at line 1, column 7: syntax error while parsing object - "
       "unexpected number literal; expected '}'"},
      {R"({a:1})",
       "parse error at line 1, column 2: syntax error while parsing object key - "
       "invalid literal; last read: '{a'; expected string literal"},
      {R"({"a":1,})",
       "parse error at line 1, column 8: syntax error while parsing object key - "
       "unexpected '}'; expected string literal"},
      {R"({"a":[1 2]})",
       "parse error at line 1, column 9: syntax error while parsing array - "
       "unexpected number literal; expected ']'"},
      {R"({"a":[1,]})",
       "parse error at line 1, column 9: syntax error while parsing value - "
       "unexpected ']'; expected '[', '{', or a literal"},
      {R"({"a":tru})",
       "parse error at line 1, column 9: syntax error while parsing value - "
       "invalid literal; last read: '\"a\":tru}'"},
      {R"({"a":-x})",
       "parse error at line 1, column 7: syntax error while parsing value - "
       "invalid number; expected digit after '-'; last read: '-x'"},
      {R"({"a":1.})",
       "parse error at line 1, column 8: syntax error while parsing value - "
       "invalid number; expected digit after '.'; last read: '1.}'"},
      {R"({"a":1e+})",
       "parse error at line 1, column 9: syntax error while parsing value - "
       "invalid number; expected digit after exponent sign; last read: '1e+}'"},
      {R"({"a":"\q"})",
       "parse error at line 1, column 8: syntax error while parsing value - "
       "invalid string: forbidden character after backslash; last read: '\"\\q'"},
      {R"({"a":"\u12g4"})",
       "parse error at line 1, column 11: syntax error while parsing value - "
       "invalid string: '\\u' must be followed by 4 hex digits; last read: '\"\\u12g'"},
      {"{\"a\":\"\x01\"}",
       "parse error at line 1, column 7: syntax error while parsing value - "
       "invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"<U+0001>'"},
      {"{\"a\":\"\n\"}",
       "parse error at line 2, column 0: syntax error while parsing value - "
       "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n; last read: '\"<U+000A>'"},
      {std::string(257, '['), "invalid character '[' exceeded max depth"},
      {R"({"Bogus":1e999})", "number overflow parsing '1e999'"},
      {"-1e999", "number overflow parsing '-1e999'"},
      {"{\"ApiVersion\":\"\xff\"}",
       "parse error at line 1, column 16: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
       "last read: '\"\xFF'"},
      {R"({"ApiVersion":"\ud800|"})",
       "parse error at line 1, column 22: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF "
       "must be followed by U+DC00..U+DFFF; last read: '\"\\ud800|'"},
      // A syntax error anywhere in the first value comes before a wrong kind.
      {R"({"ApiVersion":1,})",
       "parse error at line 1, column 17: syntax error while parsing object key - "
       "unexpected '}'; expected string literal"},
      {R"("v1Beta")", "json: cannot unmarshal string into Go value of type config_models.GlobalSetup"},
      {"[]", "json: cannot unmarshal array into Go value of type config_models.GlobalSetup"},
      {"12x", "json: cannot unmarshal number into Go value of type config_models.GlobalSetup"},
      {R"({"ApiVersion":1})", "json: cannot unmarshal number into Go struct field GlobalSetup.ApiVersion of type string"},
      {R"({"ApiVersion":1,"ServerConfigs":[]})",
       "json: cannot unmarshal number into Go struct field GlobalSetup.ApiVersion of type string"},
      {R"({"ServerConfigs":[]})", "json: cannot unmarshal array into Go struct field GlobalSetup.ServerConfigs of type "
                                  "map[types.ServerName]config_models.ServerSetup"},
      {R"({"ServerConfigs":{"s":"x"}})",
       "json: cannot unmarshal string into Go struct field GlobalSetup.ServerConfigs of type config_models.ServerSetup"},
      {R"({"serverconfigs":{"s":{"url":true}}})",
       "json: cannot unmarshal bool into Go struct field ServerSetup.ServerConfigs.URL of type string"},
      {R"({"ServerConfigs":{"s":{"TLS":{"InsecureSkipVerify":"yes"}}}})",
       "json: cannot unmarshal string into Go struct field ServerTLS.ServerConfigs.TLS.InsecureSkipVerify of type bool"},
      {R"({"ServerConfigs":{"s":{"TLS":[]}}})",
       "json: cannot unmarshal array into Go struct field ServerSetup.ServerConfigs.TLS of type config_models.ServerTLS"},
      {R"({"ServerRoutes":{"r":{"UsageControlRules":"a"}}})",
       "json: cannot unmarshal string into Go struct field RouteSetup.ServerRoutes.UsageControlRules of type "
       "[]types.RuleName"},
      {R"({"GlobalConfig":{"AuthMethod":{}}})",
       "json: cannot unmarshal object into Go struct field RuleBinding.GlobalConfig.AuthMethod of type "
       "types.AuthMethodName"},
      {R"({"Rules":{"HeaderRules":{"h":{"Set":{"A":1}}}}})",
       "json: cannot unmarshal number into Go struct field HeaderRule.Rules.HeaderRules.Set of type string"},
      {R"({"Rules":{"HeaderRules":{"h":{"ForwardAuthorization":"false"}}}})",
       "json: cannot unmarshal string into Go struct field HeaderRule.Rules.HeaderRules.ForwardAuthorization of type "
       "bool"},
      {R"({"Rules":{"UsageControlRules":{"u":{"RequestCount":1.5}}}})",
       "json: cannot unmarshal number 1.5 into Go struct field UsageControlRule.Rules.UsageControlRules.RequestCount of "
       "type int"},
      {R"({"Rules":{"UsageControlRules":{"u":{"RequestCount":1e2}}}})",
       "json: cannot unmarshal number 1e2 into Go struct field UsageControlRule.Rules.UsageControlRules.RequestCount of "
       "type int"},
      {R"({"Rules":{"UsageControlRules":{"u":{"RequestCount":9223372036854775808}}}})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "UsageControlRule.Rules.UsageControlRules.RequestCount of type int"},
      {R"({"Rules":{"UsageControlRules":{"u":{"RequestCount":"10"}}}})",
       "json: cannot unmarshal string into Go struct field UsageControlRule.Rules.UsageControlRules.RequestCount of "
       "type int"},
      {R"({"Rules":{"AccessLogRules":{"a":{"StatusCodes":[200,"x"]}}}})",
       "json: cannot unmarshal string into Go struct field AccessLogRule.Rules.AccessLogRules.StatusCodes of type int"},
      {R"({"Rules":{"AccessLogRules":{"a":{"MinStatus":3000000000}}}})",
       "json: cannot unmarshal number 3000000000 into Go struct field AccessLogRule.Rules.AccessLogRules.MinStatus of "
       "type int"},
      {R"({"Rules":{"AccessLogRules":{"a":{"SampleRate":true}}}})",
       "json: cannot unmarshal bool into Go struct field AccessLogRule.Rules.AccessLogRules.SampleRate of type float64"},
      {R"({"Rules":{"ClientIDRules":{"c":{"Modes":[["IP"]]}}}})",
       "json: cannot unmarshal array into Go struct field ClientIDRule.Rules.ClientIDRules.Modes of type "
       "types.ClientIDCollectionMode"},
      // The path is the one of the value in error, not of the fields decoded before it.
      {R"({"ServerConfigs":{"a":{"URL":"u"},"b":7}})",
       "json: cannot unmarshal number into Go struct field GlobalSetup.ServerConfigs of type config_models.ServerSetup"},
  };
  // A body that is accepted by mistake ends the test before its error text is compared. The
  // messages show at most 80 bytes of the body, which keeps the one made of 257 brackets readable.
  for (const auto& c : cases) {
    GlobalSetup doc;
    auto decoded = DecodeJsonDocument(c.body, doc);
    ASSERT_FALSE(decoded) << c.body.substr(0, 80);
    EXPECT_EQ(decoded.error(), c.error) << c.body.substr(0, 80);
  }
}

// Any byte sequence is decoded or refused, never more.
TEST(DecodeJsonTest, NoBodyBreaksTheDecoder) {
  // The text ends with its closing brace and has nothing after it. The first loop depends on this:
  // every shorter prefix is an unfinished value and must be refused, from the empty one at cut 0
  // on, and just the full length decodes.
  const std::string body(kFullDocument);
  // Runs up to and including the size, so the uncut document is tried too. In that last round no
  // byte is replaced below, and the body decodes unchanged for each of the seven characters.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    GlobalSetup doc;
    std::string prefix = body.substr(0, cut);
    EXPECT_EQ(DecodeJsonDocument(prefix, doc).ok(), cut == body.size()) << cut;
    // The quote, brackets, comma and backslash shift the structure or the string boundaries, NUL
    // is a control character, and 0xFF can't occur in UTF-8. Some replacements still give valid
    // JSON, such as a comma inside a string, so success or failure isn't fixed in advance.
    for (char c : {'"', '}', ']', ',', '\\', '\0', '\xff'}) {
      std::string changed = body;
      // At cut == size the index would address the string's terminator, and writing anything but
      // NUL there is undefined behaviour.
      if (cut < body.size()) changed[cut] = c;
      GlobalSetup other;
      // Either a finding, or a document that encodes and decodes again to the same text.
      if (DecodeJsonDocument(changed, other).ok()) {
        // The comparison starts from the first encoded text, not from the changed body: decoding
        // drops unknown keys, and encoding uses its own spacing and key spelling, so the body
        // itself wouldn't come back byte for byte.
        const std::string encoded = EncodeJsonDocument(other);
        GlobalSetup again;
        // The byte is printed as a number because NUL and 0xFF would be unreadable in the message.
        ASSERT_TRUE(DecodeJsonDocument(encoded, again).ok()) << cut << " " << int(c);
        EXPECT_EQ(EncodeJsonDocument(again), encoded) << cut << " " << int(c);
      }
    }
  }
}

// Fixes which members are written when they hold nothing. Unset optionals, empty lists and empty
// maps are left out, as with ClientIDRules here. Plain strings and flags of servers, routes and
// auth methods appear even as "" or false. An optional that is set but empty is written as {}, as
// GlobalConfig and TLS show.
TEST(EncodeJsonTest, SmallDocumentAsAWhole) {
  // The quota rule has a parsed window of one hour but no TimeWindow text. The expected output
  // therefore has "WindowTime":null, which proves that the key is written from the text and never
  // from the parsed duration.
  const GlobalSetup doc{
      .ApiVersion = "v1Beta",
      .Rules =
          RulesRegistry{
              .HeaderRules = {{"h", {.Mode = "All", .ForwardAuthorization = false}}},
              .UsageControlRules = {{"quota",
                                     {.LimitType = "RateLimit",
                                      .RequestCount = 5,
                                      .parsedTimeWindow = std::chrono::nanoseconds(std::chrono::hours(1))}}},
              .AccessLogRules = {{"a", {.MinLatencyMs = 250, .SampleRate = 0.0}}},
          },
      .Global = RuleBinding{},
      .Servers = {{"s", {.URL = "http://s", .TLS = ServerTLS{}, .binding = {.HeaderRule = "h"}}}},
      .ServerRoutes = {{"r", {.TargetServer = "s", .PathPattern = "/p", .binding = {.UsageControlRules = {"quota"}}}}},
      .AuthMethods = {{"m", {.Mode = "Bearer"}}},
  };
  // Compared byte for byte, so key order and the absence of spaces are part of the expectation.
  EXPECT_EQ(EncodeJsonDocument(doc),
            R"({"ApiVersion":"v1Beta","Rules":{"HeaderRules":{"h":{"Mode":"All","ForwardAuthorization":false}},)"
            R"("UsageControlRules":{"quota":{"LimitType":"RateLimit","RequestCount":5,"WindowTime":null}},)"
            R"("AccessLogRules":{"a":{"MinLatencyMs":250,"SampleRate":0}}},"GlobalConfig":{},)"
            R"("ServerConfigs":{"s":{"URL":"http://s","TLS":{},"UsageControlMode":"","HeaderRule":"h"}},)"
            R"("ServerRoutes":{"r":{"TargetServer":"s","PathPattern":"/p","RemovePathPatternFromFinalRoute":false,)"
            R"("AddPrefixToFinalRoute":"","UsageControlMode":"","UsageControlRules":["quota"]}},)"
            R"("AuthMethods":{"m":{"Mode":"Bearer","SigningMethod":"","HeaderName":"","KeyRef":"","Issuer":"",)"
            R"("Audience":"","IdClaimName":"","RefuseOnMissing":false,"RefuseOnExpired":false}}})");
  // ApiVersion and Rules are the two top-level keys an empty document still has; Rules is written
  // as null when unset.
  EXPECT_EQ(EncodeJsonDocument(GlobalSetup{}), R"({"ApiVersion":"","Rules":null})");
}

// Starts from the full document and adds values that are easy to lose on the way: optionals that
// are present but empty, and doubles without an exact binary form.
TEST(EncodeJsonTest, RoundTripGivesAnEqualDocument) {
  GlobalSetup source = fullDocument();
  // Set on purpose so that the search further down can show that it doesn't reach the text.
  source.Rules->UsageControlRules.at("perMinute").parsedTimeWindow = std::chrono::minutes(1);
  // An empty ApiVersion and an empty TLS must come back as present. Were they dropped in writing,
  // they would decode as unset and the documents would differ.
  source.Servers["bare"] = ServerSetup{.ApiVersion = "", .TLS = ServerTLS{}};
  // Neither 0.1 nor 1e-9 is exact in binary, so the written digits must be enough to read back the
  // identical double. The second one also passes through exponent notation.
  source.Rules->AccessLogRules["fine"] = AccessLogRule{.MinLatencyMs = 0.1, .SampleRate = 1e-9};

  const std::string text = EncodeJsonDocument(source);
  EXPECT_EQ(text.find("parsedTimeWindow"), std::string::npos);
  GlobalSetup decoded;
  auto status = DecodeJsonDocument(text, decoded);
  ASSERT_TRUE(status) << status.error();
  // The decoded document has no parsed window, so the source must lose its own before the
  // comparison. This has to follow the encoding, or the search above would prove nothing.
  source.Rules->UsageControlRules.at("perMinute").parsedTimeWindow.reset();
  EXPECT_EQ(decoded, source);
}

// The written form reads back as the document it was written from.
void expectDecodesTo(const std::string& text, const GlobalSetup& doc) {
  // The assertion below leaves just this helper when it fails; the calling test carries on after
  // it.
  GlobalSetup decoded;
  auto error = DecodeJsonDocument(text, decoded);
  ASSERT_TRUE(error.ok()) << error.error();
  EXPECT_EQ(decoded, doc);
}

// The YAML lists the keys in the reverse of the expected order, inside RetryBudget and Retries as
// well. The order in the JSON can therefore come from the encoder alone and not from the source
// text.
TEST(EncodeJsonTest, TimeoutRetryAndLimitKeysFollowTheExistingOnesAndSurviveTheTrip) {
  GlobalSetup doc;
  // This step decodes without checking references: the route names the auth method "a", which the
  // document doesn't define, and the read is still expected to succeed.
  auto read = DecodeYamlStrict(R"(ApiVersion: v1Beta
ServerConfigs:
  s: {RetryBudget: {MinConcurrent: 1, Percent: 50}, MaxRequests: 10, MaxPendingRequests: 5, MaxConnections: 20,
      Outlier: {}, URL: http://s}
ServerRoutes:
  r:
    Retries: {Backoff: {Max: 1s}, Methods: [GET], On: ['503'], PerTryTimeout: 1s, Attempts: 2}
    IdleTimeout: 1m
    Timeout: 5s
    AuthMethod: a
    PathPattern: /r
    TargetServer: s
)",
                               doc);
  ASSERT_TRUE(read) << read.error().message;
  const std::string text = EncodeJsonDocument(doc);
  // The two closing braces at the end belong to RetryBudget and the server, which makes
  // RetryBudget the server's last key. The empty Outlier is written as {} because it was given,
  // not left out.
  EXPECT_NE(text.find(R"("Outlier":{},"MaxConnections":20,"MaxPendingRequests":5,"MaxRequests":10,)"
                      R"("RetryBudget":{"Percent":50,"MinConcurrent":1}})"),
            std::string::npos)
      << text;
  // Durations keep the text they were given, such as "5s" and "1m". The closing braces end
  // Backoff, Retries and the route, so nothing may follow Retries.
  EXPECT_NE(text.find(R"("UsageControlMode":"","AuthMethod":"a","Timeout":"5s","IdleTimeout":"1m",)"
                      R"("Retries":{"Attempts":2,"PerTryTimeout":"1s","On":["503"],"Methods":["GET"],)"
                      R"("Backoff":{"Max":"1s"}}})"),
            std::string::npos)
      << text;
  expectDecodesTo(text, doc);
}

TEST(EncodeJsonTest, EdgePolicyKeysFollowTheExistingOnesAndSurviveTheTrip) {
  GlobalSetup doc;
  auto read = DecodeYamlStrict(R"(ApiVersion: v1Beta
Rules:
  CompressionRules: {c: {ContentTypes: [text/*], MinBytes: 10, Encodings: [br]}}
  IPAccessRules: {i: {Deny: [10.0.0.1], Allow: [10.0.0.0/8]}}
  CORSRules: {w: {MaxAge: 5, AllowCredentials: false, ExposeHeaders: [X-A], AllowHeaders: [X-B], AllowMethods: [PUT],
                  AllowOrigins: ['https://a.example']}}
  UsageControlRules: {u: {Burst: 2, ReportHeaders: true, WindowTime: 1m, RequestCount: 3}}
  HeaderRules: {h: {Mode: All}}
GlobalConfig: {MaxRequestBodyBytes: 9, CompressionRule: c, HeaderRule: h}
ServerConfigs:
  s: {MaxRequestBodyBytes: 0, IPAccessRule: i, RetryBudget: {Percent: 5}, URL: http://s}
ServerRoutes:
  r: {CORSRule: w, Retries: {Attempts: 1}, AuthMethod: a, PathPattern: /r, TargetServer: s}
  plain: {PathPattern: /p, TargetServer: s}
)",
                               doc);
  ASSERT_TRUE(read) << read.error().message;
  const std::string text = EncodeJsonDocument(doc);
  for (const char* part : {
           R"("AccessLogRules")",  // absent tables are left out
       }) {
    EXPECT_EQ(text.find(part), std::string::npos) << part;
  }
  for (const char* part : {
           R"("UsageControlRules":{"u":{"LimitType":"","RequestCount":3,"WindowTime":"1m","ReportHeaders":true,"Burst":2}},)"
           R"("CORSRules":{"w":{"AllowOrigins":["https://a.example"],"AllowMethods":["PUT"],"AllowHeaders":["X-B"],)"
           R"("ExposeHeaders":["X-A"],"AllowCredentials":false,"MaxAge":5}},)"
           R"("IPAccessRules":{"i":{"Allow":["10.0.0.0/8"],"Deny":["10.0.0.1"]}},)"
           R"("CompressionRules":{"c":{"Encodings":["br"],"MinBytes":10,"ContentTypes":["text/*"]}}})",
           R"("GlobalConfig":{"HeaderRule":"h","CompressionRule":"c","MaxRequestBodyBytes":9})",
           R"("RetryBudget":{"Percent":5},"IPAccessRule":"i","MaxRequestBodyBytes":0})",
           R"("Retries":{"Attempts":1},"CORSRule":"w"})",
           R"("plain":{"TargetServer":"s","PathPattern":"/p","RemovePathPatternFromFinalRoute":false,)"
           R"("AddPrefixToFinalRoute":"","UsageControlMode":""})",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  expectDecodesTo(text, doc);
}

// CACertFile is written after RefuseOnExpired, although the YAML puts it first. It is an extra key
// that appears when set; the small document above has an auth method without it and no such key in
// its output.
TEST(EncodeJsonTest, AuthMethodCACertFileFollowsTheExistingKeysAndSurvivesTheTrip) {
  GlobalSetup doc;
  auto read = DecodeYamlStrict(R"(ApiVersion: v1Beta
AuthMethods:
  idp: {CACertFile: idp-ca.pem, KeyRef: "oidc:https://idp.example/realm", SigningMethod: RS256, Mode: Bearer}
ServerConfigs:
  s: {URL: http://s}
)",
                               doc);
  ASSERT_TRUE(read) << read.error().message;
  const std::string text = EncodeJsonDocument(doc);
  // Strings the YAML doesn't mention, such as HeaderName and Issuer, are still written as "", in
  // contrast to an unset CACertFile.
  EXPECT_NE(text.find(R"("AuthMethods":{"idp":{"Mode":"Bearer","SigningMethod":"RS256","HeaderName":"",)"
                      R"("KeyRef":"oidc:https://idp.example/realm","Issuer":"","Audience":"","IdClaimName":"",)"
                      R"("RefuseOnMissing":false,"RefuseOnExpired":false,"CACertFile":"idp-ca.pem"}})"),
            std::string::npos)
      << text;
  expectDecodesTo(text, doc);
}

// Covers the keys that describe a server's endpoints and how load is spread over them. They come
// after the server's binding keys such as HeaderRule, again with the YAML in a different order.
TEST(EncodeJsonTest, PoolKeysFollowTheServersOwnKeysAndSurviveTheTrip) {
  GlobalSetup doc;
  auto read = DecodeYamlStrict(R"(ApiVersion: v1Beta
ServerConfigs:
  s:
    Outlier: {MaxEjectedPercent: 30}
    HealthCheck: {Path: /healthz, Interval: 2s, UnhealthyThreshold: 4}
    HashOn: ClientIP
    LoadBalancing: Hash
    Discovery: {}
    Endpoints: [{Address: "a.internal:80", Weight: 3}, {Address: "10.0.0.2:80"}]
    HeaderRule: h
    URL: http://s
)",
                               doc);
  ASSERT_TRUE(read) << read.error().message;
  const std::string text = EncodeJsonDocument(doc);
  // The fragment runs from the opening of ServerConfigs to its closing brace, so an additional key
  // anywhere in the server would make the search fail. The second endpoint has no Weight and none
  // is written for it, so a default can't slip into the text.
  EXPECT_NE(text.find(R"("ServerConfigs":{"s":{"URL":"http://s","UsageControlMode":"","HeaderRule":"h",)"
                      R"("Endpoints":[{"Address":"a.internal:80","Weight":3},{"Address":"10.0.0.2:80"}],)"
                      R"("Discovery":{},"LoadBalancing":"Hash","HashOn":"ClientIP",)"
                      R"("HealthCheck":{"Path":"/healthz","Interval":"2s","UnhealthyThreshold":4},)"
                      R"("Outlier":{"MaxEjectedPercent":30}}})"),
            std::string::npos)
      << text;
  expectDecodesTo(text, doc);

  // A server without the pool keys is written exactly as before.
  EXPECT_EQ(EncodeJsonDocument(GlobalSetup{.Servers = {{"s", {.URL = "http://s"}}}}),
            R"({"ApiVersion":"","Rules":null,"ServerConfigs":{"s":{"URL":"http://s","UsageControlMode":""}}})");
}

// A file as the support client commands send it: checked and normalised first.
constexpr std::string_view kCheckedYaml = R"(ApiVersion: v1Beta
Rules:
  HeaderRules:
    strict:
      Mode: " Custom "
      CustomHeadersList: [x-trace-id, Accept]
      Remove: [x-debug]
      Set:
        x-env: prod
      ForwardAuthorization: false
      ForwardCookies: true
  ClientIDRules:
    byKey:
      Modes: [" HeaderXApiKey ", CustomHeader]
      HeaderCustomValue: " X-Client "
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
      Methods: [get, Post]
      ExcludePathPatterns: [/health]
      StatusCodes: [500, 503]
      MinStatus: 400
      MinLatencyMs: 250.5
      SampleRate: 0.25
GlobalConfig:
  AccessLogRule: errors
  UsageControlRules: [lifetime]
ServerConfigs:
  users:
    ApiVersion: v1
    URL: https://users.internal:8443
    TLS:
      InsecureSkipVerify: true
    UsageControlMode: Strict
    HeaderRule: strict
ServerRoutes:
  api:
    TargetServer: users
    PathPattern: /api/users
    RemovePathPatternFromFinalRoute: true
    AddPrefixToFinalRoute: /v2
    ClientIDRule: byKey
    UsageControlRules: [perMinute]
    AuthMethod: jwt
AuthMethods:
  jwt:
    Mode: Bearer
    SigningMethod: HS256
    KeyRef: env:JWT_KEY
    Issuer: https://issuer.example
    Audience: gateway
    RefuseOnMissing: true
)";

// Takes the route through a real file, because the checked and normalised form is the result of
// parsing from a root directory. Parse errors are recorded as failures without stopping, and a
// missing document is replaced by an empty one, so the result can be returned by value in either
// case.
GlobalSetup checkedDocument() {
  testing::TempDir root;
  root.write("gateway.yaml", kCheckedYaml);
  ParseResult result = ParseConfigFromYamlFilesInRoot(root.path().string(), "gateway.yaml", true);
  for (const auto& e : result.errors) ADD_FAILURE() << e.message;
  return result.document.value_or(GlobalSetup{});
}

// Shows the effect of normalising on the text that is sent: " Custom " loses its spaces,
// x-trace-id becomes X-Trace-Id, and "get" and "Post" become GET and POST. The lifetime rule
// precedes perMinute although the YAML has them the other way round.
TEST(EncodeJsonTest, CheckedDocumentAsAWhole) {
  EXPECT_EQ(EncodeJsonDocument(checkedDocument()),
            R"({"ApiVersion":"v1Beta","Rules":{)"
            R"("HeaderRules":{"strict":{"Mode":"Custom","CustomHeadersList":["X-Trace-Id","Accept"],)"
            R"("Remove":["X-Debug"],"Set":{"X-Env":"prod"},"ForwardAuthorization":false,"ForwardCookies":true}},)"
            R"("ClientIDRules":{"byKey":{"Modes":["HeaderXApiKey","CustomHeader"],"HeaderCustomValue":"X-Client"}},)"
            R"("UsageControlRules":{"lifetime":{"LimitType":"Quota","RequestCount":5000,"WindowTime":null},)"
            R"("perMinute":{"LimitType":"RateLimit","RequestCount":100,"WindowTime":"1m"}},)"
            R"("AccessLogRules":{"errors":{"Enabled":false,"Methods":["GET","POST"],"ExcludePathPatterns":["/health"],)"
            R"("StatusCodes":[500,503],"MinStatus":400,"MinLatencyMs":250.5,"SampleRate":0.25}}},)"
            R"("GlobalConfig":{"AccessLogRule":"errors","UsageControlRules":["lifetime"]},)"
            R"("ServerConfigs":{"users":{"ApiVersion":"v1","URL":"https://users.internal:8443",)"
            R"("TLS":{"InsecureSkipVerify":true},"UsageControlMode":"Strict","HeaderRule":"strict"}},)"
            R"("ServerRoutes":{"api":{"TargetServer":"users","PathPattern":"/api/users",)"
            R"("RemovePathPatternFromFinalRoute":true,"AddPrefixToFinalRoute":"/v2","UsageControlMode":"",)"
            R"("ClientIDRule":"byKey","UsageControlRules":["perMinute"],"AuthMethod":"jwt"}},)"
            R"("AuthMethods":{"jwt":{"Mode":"Bearer","SigningMethod":"HS256","HeaderName":"","KeyRef":"env:JWT_KEY",)"
            R"("Issuer":"https://issuer.example","Audience":"gateway","IdClaimName":"",)"
            R"("RefuseOnMissing":true,"RefuseOnExpired":false}}})");
}

// What a gateway decodes and checks again is the document that was sent.
TEST(EncodeJsonTest, CheckedDocumentSurvivesTheTrip) {
  const GlobalSetup sent = checkedDocument();
  // Makes sure the check filled in the parsed window of "1m" before it is lost in the JSON.
  // Without this, the final equality could hold with both windows unset and would say nothing
  // about deriving it again.
  ASSERT_TRUE(sent.Rules->UsageControlRules.at("perMinute").parsedTimeWindow.has_value());

  GlobalSetup decoded;
  auto status = DecodeJsonDocument(EncodeJsonDocument(sent), decoded);
  ASSERT_TRUE(status) << status.error();
  // Parsing again is what restores the parsed window from the WindowTime text; the decoded
  // document alone would differ from the sent one. It is moved in and not used afterwards.
  ParseResult received = GatewayConfigParser::Parse(std::move(decoded), {}, {}, true);
  for (const auto& e : received.errors) ADD_FAILURE() << e.message;
  // Must stay an assertion, since the lines below dereference the optional.
  ASSERT_TRUE(received.document.has_value());
  EXPECT_EQ(*received.document, sent);
  // Beyond equal documents, the text must be stable: normalising what is already normalised may
  // not change a byte.
  EXPECT_EQ(EncodeJsonDocument(*received.document), EncodeJsonDocument(sent));
}

TEST(EncodeJsonTest, TextsAndFloatsInGoNotation) {
  struct TextCase {
    std::string value, json;
  };
  const TextCase texts[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\x01\x1f\x7f\"\\/\b\f\n\r\t", R"("\u0001\u001f)" "\x7f" R"(\"\\/\b\f\n\r\t")"},
      {"\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\\u2028\\u2029\xF0\x9F\x98\x80\""},
      {"\xff|\xC3|\xED\xA0\x80", R"("\ufffd|\ufffd|\ufffd\ufffd\ufffd")"},
  };
  // ApiVersion carries the value because the rest of an otherwise empty document is constant text
  // around it.
  for (const auto& c : texts) {
    EXPECT_EQ(EncodeJsonDocument(GlobalSetup{.ApiVersion = c.value}), R"({"ApiVersion":)" + c.json + R"(,"Rules":null})")
        << c.json;
  }

  struct FloatCase {
    double value;
    std::string json;
  };
  // The pairs sit on both sides of the switches in notation: 0.000001 is plain and 1e-7 has an
  // exponent, 1e20 is written out and 1e21 isn't. Exponents have no padding zero, and a positive
  // one has a plus sign. Whole values have no decimal point, and 0.1 + 0.2 needs 17 digits to read
  // back as the same double.
  const FloatCase floats[] = {
      {250, "250"},          {0.25, "0.25"},       {123.456, "123.456"},   {-1.5, "-1.5"},
      {0.000001, "0.000001"}, {1e-7, "1e-7"},       {1.5e-10, "1.5e-10"},  {1e20, "100000000000000000000"},
      {1e21, "1e+21"},        {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : floats) {
    const GlobalSetup doc{.Rules = RulesRegistry{.AccessLogRules = {{"a", {.MinLatencyMs = c.value}}}}};
    EXPECT_EQ(EncodeJsonDocument(doc),
              R"({"ApiVersion":"","Rules":{"AccessLogRules":{"a":{"MinLatencyMs":)" + c.json + "}}}}")
        << c.json;
  }
}

// Checking and encoding are separate steps with different outcomes for NaN and the infinities: the
// check returns an error, while the encoder still produces valid JSON.
TEST(EncodeJsonTest, NonFiniteFloatsHaveNoJsonForm) {
  // Wraps one access log rule in a minimal document, so the float under test is the sole possible
  // cause of an error.
  const auto withRule = [](AccessLogRule rule) {
    return GlobalSetup{.Rules = RulesRegistry{.AccessLogRules = {{"a", rule}}}};
  };
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(CheckJsonEncodable(fullDocument()).ok());
  EXPECT_EQ(CheckJsonEncodable(withRule({.MinLatencyMs = std::nan("")})).error(), "json: unsupported value: NaN");
  EXPECT_EQ(CheckJsonEncodable(withRule({.SampleRate = inf})).error(), "json: unsupported value: +Inf");
  EXPECT_EQ(CheckJsonEncodable(withRule({.MinLatencyMs = -inf})).error(), "json: unsupported value: -Inf");
  // The encoder writes null in place of the infinity and reports nothing. Decoding that null would
  // leave SampleRate unset, so a caller that mustn't lose the value has to run CheckJsonEncodable
  // first.
  EXPECT_EQ(EncodeJsonDocument(withRule({.SampleRate = inf})),
            R"({"ApiVersion":"","Rules":{"AccessLogRules":{"a":{"SampleRate":null}}}})");
}

}  // namespace
}  // namespace velquor::config
