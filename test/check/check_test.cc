/*
 * Checks the config check from three sides: whole runs on real files, the rendering of a report,
 * and the wording of single problems. A run goes through runCheck, which takes a folder and a file
 * name, writes a report and returns the issues; the tests compare that output as a whole, so a
 * changed word or blank line fails them. The later tests call renderReport, explainYAML, explain,
 * sortIssues and their helpers directly, with no file involved. The test on files that can't be
 * opened switches a resolver setting, which it must put back.
 */
#include "check/check.h"
#include "config/read_file_in_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "../config/temp_dir.h"
#include "check/path_lookup.h"
#include "config/format.h"
#include "config/parser.h"

namespace velquor::check {
namespace {

namespace fs = std::filesystem;
using config::Finding;
using config::YamlProblem;

// Ends in a newline. The coloured reports cut it off with substr, because there the reset sequence
// stands between the text and the line break.
constexpr std::string_view kClosing =
    "Only the file structure is checked; key files and backend reachability are verified when the gateway starts.\n";

// A config folder of its own for each test; files are checked by name as the command does.
class CheckTest : public ::testing::Test {
 protected:
  // Must stay above folder, whose initialiser reads tmp.path(): members are initialised in the
  // order they are declared.
  config::testing::TempDir tmp;
  std::string folder = tmp.path().string() + "/";

  struct Run {
    CheckResult result;
    std::string output;
  };
  Run check(std::string_view name, bool colour = false) {
    std::ostringstream out;
    CheckResult result = runCheck(folder, name, out, colour);
    return {std::move(result), out.str()};
  }
  // Uses the same file name on each call, so the rows of a table replace one another's file and
  // must not rely on an earlier one.
  Run checkText(std::string_view yaml) {
    tmp.write("gateway.yaml", yaml);
    return check("gateway.yaml");
  }
};

TEST_F(CheckTest, ReportsOfFilesWithErrors) {
  struct Case {
    std::string name, yaml, report;
  };
  const Case cases[] = {
      {"empty file", "", R"(Checking gateway.yaml

ERRORS (1)
  1. Config file is empty
     Fix:   Add your configuration, starting with ApiVersion.

✗ 1 error, 0 warnings. The gateway will not start with this config.
)"},
      {"two documents", "ApiVersion: v1Beta\n---\nApiVersion: v1Beta\n", R"(Checking gateway.yaml

ERRORS (1)
  1. Invalid YAML syntax
     Where: yaml: expected single document, found multiple
     Fix:   Check indentation (spaces only, no tabs), colons and quotes around that line.

✗ 1 error, 0 warnings. The gateway will not start with this config.
)"},
      {"unknown key", R"(ApiVersion: v1Beta
ServerConfigs:
  api:
    URL: http://127.0.0.1:9000
ServerRoutes:
  users:
    PathPatern: /users
    TargetServer: api
)",
       R"(Checking gateway.yaml

ERRORS (1)
  1. Unknown key "PathPatern"
     Where: line 7, in a route under ServerRoutes
     Fix:   Check the spelling (keys are case sensitive) or remove it.

✗ 1 error, 0 warnings. The gateway will not start with this config.
)"},
      {"wrong kinds", R"(ApiVersion: v1Beta
ServerConfigs:
  api:
    URL: http://127.0.0.1:9000
ServerRoutes:
  users: [a, b]
  orders:
    PathPattern: /orders
    TargetServer: api
Rules:
  UsageControlRules:
    perMinute:
      RequestCount: abc
      WindowTime: 1m
)",
       R"(Checking gateway.yaml

ERRORS (2)
  1. Wrong kind of value
     Where: line 6, got a list
     Fix:   This key expects a nested block.
  2. Wrong kind of value
     Where: line 13, got text "abc"
     Fix:   This key expects a number.

✗ 2 errors, 0 warnings. The gateway will not start with this config.
)"},
      {"duplicate route name", R"(ApiVersion: v1Beta
ServerConfigs:
  api:
    URL: http://127.0.0.1:9000
ServerRoutes:
  users:
    PathPattern: /users
    TargetServer: api
  users:
    PathPattern: /people
    TargetServer: api
)",
       R"(Checking gateway.yaml

ERRORS (1)
  1. Invalid YAML syntax
     Where: line 9, mapping key "users" already defined at line 6
     Fix:   Check indentation (spaces only, no tabs), colons and quotes around that line.

✗ 1 error, 0 warnings. The gateway will not start with this config.
)"},
      {"unsupported version", "ApiVersion: v2\n", R"(Checking gateway.yaml

ERRORS (1)
  1. Unsupported ApiVersion
     Where: v2
     Fix:   Set ApiVersion to one of: v1Beta.

✗ 1 error, 0 warnings. The gateway will not start with this config.
)"},
      // Validation findings come sorted by title then detail; the two identical findings
      // about X_Bad are shown once.
      {"many findings", R"(ApiVersion: v1Beta
Rules:
  HeaderRules:
    strict:
      Mode: Custom
      CustomHeadersList: [X_Bad, X_Bad]
  UsageControlRules:
    zero:
      RequestCount: 0
      WindowTime: 5x
AuthMethods:
  jwt:
    Mode: Cookie
ServerConfigs:
  api:
    URL: "not a url"
  spare:
ServerRoutes:
  users:
    PathPattern: /users
    TargetServer: api
    HeaderRule: missing
  orders:
    PathPattern: /orders
    TargetServer: nowhere
)",
       R"(Checking gateway.yaml

ERRORS (8)
  1. Entry without a value
     Where: server spare
     Fix:   Give the entry its settings, or remove it.
  2. Invalid header name in a header rule
     Where: rule strict, CustomHeadersList "X_Bad"
     Fix:   Header names can't be empty or contain underscores or other invalid characters, e.g. X-Trace-Id.
  3. Route targets a server that doesn't exist
     Where: route orders, server nowhere
     Fix:   Set TargetServer to a name defined under ServerConfigs.
  4. Route uses a header rule that doesn't exist
     Where: route users, rule missing
     Fix:   Define the rule under Rules > HeaderRules, or fix the name on the route.
  5. Server with an invalid URL
     Where: server api, url not a url
     Fix:   Use a full URL including the scheme, e.g. http://127.0.0.1:3000.
  6. Unknown auth method mode
     Where: Cookie (auth method: jwt)
     Fix:   Mode must be one of Bearer, RawHeader or JWE.
  7. Unrecognised time window format
     Where: 5x (use 1m, 5h, 1w, 1Mo)
     Fix:   Use a number followed by a unit: m (minutes), h (hours), w (weeks) or Mo (months), e.g. 1m, 5h, 1w, 1Mo.
  8. Usage control rule with an invalid request count
     Where: rule name: zero
     Fix:   RequestCount must be greater than zero.

WARNINGS (2)
  1. No client id rules defined
     Fix:   Clients will be identified by IP. Add a rule under Rules > ClientIDRules to use something else.
  2. Server is unreachable
     Where: server spare
     Fix:   No route targets this server. Add a route for it or remove the server.

✗ 8 errors, 2 warnings. The gateway will not start with this config.
)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [result, output] = checkText(c.yaml);
    EXPECT_EQ(output, c.report + std::string(kClosing));
    // An aborted run is one that found no file to read. An empty or malformed file still counts as
    // checked, with its problem among the errors.
    EXPECT_FALSE(result.aborted);
    EXPECT_FALSE(result.errors.empty());
    EXPECT_FALSE(result.sendable());
    EXPECT_EQ(result.fileName, "gateway.yaml");
  }
}

TEST_F(CheckTest, ValidFileWithWarningsKeepsTheDocument) {
  // Two servers, three routes and no auth methods give three different numbers, so counts swapped
  // in the "Found" line would show. Routes r1 and r3 share server a and r2 uses b, so no server is
  // reported as unreachable.
  auto [result, output] = checkText(R"(ApiVersion: v1Beta
ServerConfigs:
  a:
    URL: http://127.0.0.1:9000
  b:
    URL: http://127.0.0.1:9001
ServerRoutes:
  r1: {TargetServer: a, PathPattern: /a}
  r2: {TargetServer: b, PathPattern: /b}
  r3: {TargetServer: a, PathPattern: /c}
)");
  EXPECT_EQ(output, R"(Checking gateway.yaml

WARNINGS (4)
  1. No auth method defined
     Fix:   Every route is publicly accessible. Add an entry under AuthMethods if you need protection.
  2. No client id rules defined
     Fix:   Clients will be identified by IP. Add a rule under Rules > ClientIDRules to use something else.
  3. No header rules defined
     Fix:   All headers from the user's request are forwarded. Add a rule under Rules > HeaderRules to restrict them.
  4. No usage control rules defined
     Fix:   Clients won't be limited at all. Add a rule under Rules > UsageControlRules if you want limits.

Found 2 servers, 3 routes and 0 auth methods.

✓ Config is valid with 4 warnings. Warnings don't stop the gateway from starting.
)" + std::string(kClosing));
  // Warnings alone don't block it: sendable() is false for the error table above and true here
  // with four warnings.
  EXPECT_TRUE(result.sendable());
  ASSERT_TRUE(result.document);
  EXPECT_EQ(result.document->ServerRoutes.at("r3").PathPattern, "/c");
  EXPECT_EQ(result.warnings.size(), 4u);
}

TEST_F(CheckTest, AbortsWithoutAReadableFile) {
  tmp.write("gateway.yaml", "ApiVersion: v1Beta\n");
  // Exists and has the same content as the accepted files, so when "../outside.yaml" is refused
  // the reason is its place outside conf and not a missing file.
  tmp.write("outside.yaml", "ApiVersion: v1Beta\n");
  fs::create_directory(tmp.path() / "conf");
  fs::create_directory(tmp.path() / "conf/sub");
  tmp.write("conf/gateway.yaml", "ApiVersion: v1Beta\n");
  // Link targets are resolved from the folder of the link: this one leads out of conf to the file
  // beside it and must be refused like the direct path.
  fs::create_symlink("../outside.yaml", tmp.path() / "conf/link-out.yaml");
  // Passes through sub and back, ending at conf/gateway.yaml, so a ".." in a target is accepted as
  // long as the path stays inside.
  fs::create_symlink("sub/../gateway.yaml", tmp.path() / "conf/link-in.yaml");
  // Points to conf/sub, so "link-dir/../gateway.yaml" climbs from sub to conf and finds the config
  // file, while "link-dir" by itself is reported as a directory.
  fs::create_symlink("sub", tmp.path() / "conf/link-dir");
  const std::string conf = (tmp.path() / "conf").string();
  const std::string missingFolder = (tmp.path() / "nope").string();

  struct Case {
    std::string folder, name, output;
  };
  const std::string checkFlag = "Check --gConfigPath / GATEWAY_CONFIG_PATH.\n";
  // A missing file and a path that isn't allowed get different messages. The absolute path is
  // refused although it names the file inside conf, and "gateway.yaml/x", which uses a file as a
  // folder, gets the refusal text and not the missing one. The empty name has a hint of its own in
  // place of checkFlag.
  const Case cases[] = {
      {conf, "",
       "No config file was given.\n"
       "Pass --gConfigPath <file name> or set the GATEWAY_CONFIG_PATH environment variable.\n"},
      {conf, "missing.yaml",
       "The config file \"missing.yaml\" doesn't exist in \"" + conf +
           "\" (only files inside this folder are allowed).\n" + checkFlag},
      {conf, "sub/missing.yaml",
       "The config file \"sub/missing.yaml\" doesn't exist in \"" + conf +
           "\" (only files inside this folder are allowed).\n" + checkFlag},
      {conf, "../outside.yaml",
       "The config file \"../outside.yaml\" can't be opened: it must be a file name inside \"" + conf + "\".\n" +
           checkFlag},
      {conf, conf + "/gateway.yaml",
       "The config file \"" + conf + "/gateway.yaml\" can't be opened: it must be a file name inside \"" + conf +
           "\".\n" + checkFlag},
      {conf, "link-out.yaml",
       "The config file \"link-out.yaml\" can't be opened: it must be a file name inside \"" + conf + "\".\n" +
           checkFlag},
      {conf, "gateway.yaml/x",
       "The config file \"gateway.yaml/x\" can't be opened: it must be a file name inside \"" + conf + "\".\n" +
           checkFlag},
      {conf, "sub", "\"sub\" is a directory, pass the config file itself.\n" + checkFlag},
      {conf, "link-dir", "\"link-dir\" is a directory, pass the config file itself.\n" + checkFlag},
      {conf, ".", "\".\" is a directory, pass the config file itself.\n" + checkFlag},
      {missingFolder, "gateway.yaml", "The config folder \"" + missingFolder + "\" can't be opened.\n" + checkFlag},
  };
  // The same table runs with the walking resolver off and on, so both settings must give identical
  // messages and accept the same links.
  for (bool walking : {false, true}) {
    config::forceWalkingResolverForTest(walking);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (walking ? " (walking)" : ""));
      std::ostringstream out;
      // Colour is requested, yet the expected texts hold no escape sequences: messages of an
      // aborted run stay plain.
      CheckResult result = runCheck(c.folder, c.name, out, true);
      EXPECT_EQ(out.str(), c.output);
      EXPECT_TRUE(result.aborted);
      EXPECT_TRUE(result.errors.empty() && result.warnings.empty());
      EXPECT_FALSE(result.document);
    }
    // Links that stay inside are followed.
    for (std::string name : {"gateway.yaml", "link-in.yaml", "sub/../gateway.yaml", "link-dir/../gateway.yaml"})
      EXPECT_TRUE(checkPath(conf, name).ok()) << name << (walking ? " (walking)" : "");
  }
  // The setting outlives the test, so it has to be put back. Keep the loop to EXPECT checks: a
  // fatal one would return early, skip this line and leave the walking resolver on for later
  // tests.
  config::forceWalkingResolverForTest(false);
}

TEST(RenderReportTest, ColourOnlyWhenAsked) {
  // The fields are title, detail, hint and line. This issue has no detail and the warning below
  // has no hint, which shows that an empty one drops its "Where:" or "Fix:" line from the report.
  const std::vector<Issue> errors = {{"No routes defined", "", "Add at least one route under ServerRoutes.", 0}};
  const std::vector<Issue> warnings = {{"Server is unreachable", "server api", "", 0}};
  config::GlobalSetup document;
  // operator[] inserts an empty entry, which is where "1 server" in the summary comes from.
  document.Servers["api"];

  struct Case {
    std::string name;
    std::vector<Issue> errors, warnings;
    bool colour;
    std::string report;
  };
  // Headings, the verdict and the closing text are coloured, the numbered issues are not: 31 is
  // red, 33 yellow, 32 green, 2 dim, and 1 adds bold. With warnings the green ends after "Config
  // is valid". Each style is reset before its line breaks, so none runs on into the next line.
  const Case cases[] = {
      {"errors, plain", errors, warnings, false, R"(Checking g.yaml

ERRORS (1)
  1. No routes defined
     Fix:   Add at least one route under ServerRoutes.

WARNINGS (1)
  1. Server is unreachable
     Where: server api

✗ 1 error, 1 warning. The gateway will not start with this config.
Only the file structure is checked; key files and backend reachability are verified when the gateway starts.
)"},
      {"errors, colour", errors, warnings, true, "Checking g.yaml\n\n\x1b[31;1mERRORS (1)\x1b[0m\n"
                                                 "  1. No routes defined\n"
                                                 "     Fix:   Add at least one route under ServerRoutes.\n\n"
                                                 "\x1b[33;1mWARNINGS (1)\x1b[0m\n"
                                                 "  1. Server is unreachable\n"
                                                 "     Where: server api\n\n"
                                                 "\x1b[31;1m✗ 1 error, 1 warning. The gateway will not start with "
                                                 "this config.\x1b[0m\n"
                                                 "\x1b[2m" +
                                                     std::string(kClosing.substr(0, kClosing.size() - 1)) +
                                                     "\x1b[0m\n"},
      {"warnings, colour", {}, warnings, true, "Checking g.yaml\n\n\x1b[33;1mWARNINGS (1)\x1b[0m\n"
                                               "  1. Server is unreachable\n"
                                               "     Where: server api\n\n"
                                               "Found 1 server, 0 routes and 0 auth methods.\n\n"
                                               "\x1b[32;1m✓ Config is valid\x1b[0m with 1 warning. Warnings don't "
                                               "stop the gateway from starting.\n"
                                               "\x1b[2m" +
                                                   std::string(kClosing.substr(0, kClosing.size() - 1)) + "\x1b[0m\n"},
      {"clean, colour", {}, {}, true, "Checking g.yaml\n\n"
                                      "Found 1 server, 0 routes and 0 auth methods.\n\n"
                                      "\x1b[32;1m✓ Config is valid, no issues found.\x1b[0m\n"
                                      "\x1b[2m" +
                                          std::string(kClosing.substr(0, kClosing.size() - 1)) + "\x1b[0m\n"},
      {"clean, plain", {}, {}, false, "Checking g.yaml\n\n"
                                      "Found 1 server, 0 routes and 0 auth methods.\n\n"
                                      "✓ Config is valid, no issues found.\n" +
                                          std::string(kClosing)},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    // The document is passed in the error rows too, yet the "Found" line is expected just where
    // there are no errors.
    renderReport("g.yaml", c.errors, c.warnings, &document, out, c.colour);
    EXPECT_EQ(out.str(), c.report) << c.name;
  }
}

TEST(ExplainTest, DecoderEntries) {
  struct Case {
    YamlProblem entry;
    Issue issue;
  };
  const std::string syntaxHint = "Check indentation (spaces only, no tabs), colons and quotes around that line.";
  const Case cases[] = {
      {{7, "field PathPatern not found in type config_models.RouteSetup"},
       {"Unknown key \"PathPatern\"", "line 7, in a route under ServerRoutes",
        "Check the spelling (keys are case sensitive) or remove it.", 7}},
      {{0, "field X not found in type *config_models.ServerTLS"},
       {"Unknown key \"X\"", "in a server TLS block", "Check the spelling (keys are case sensitive) or remove it.", 0}},
      {{3, "field Ü not found in type Other"},
       {"Unknown key \"Ü\"", "line 3, in this section", "Check the spelling (keys are case sensitive) or remove it.",
        3}},
      {{12, "cannot construct !!str `abc` into int"},
       {"Wrong kind of value", "line 12, got text \"abc\"", "This key expects a number.", 12}},
      {{4, "cannot construct !!float `9999999...` into int"},
       {"Wrong kind of value", "line 4, got a number \"9999999...\"", "This key expects a number.", 4}},
      {{6, "cannot construct !!seq into config_models.RouteSetup"},
       {"Wrong kind of value", "line 6, got a list", "This key expects a nested block.", 6}},
      {{0, "cannot construct !!map into types.RuleName"},
       {"Wrong kind of value", "got a nested block", "This key expects a different kind of value.", 0}},
      {{2, "cannot construct !!binary `aGk=` into []string"},
       {"Wrong kind of value", "line 2, got a different kind of value \"aGk=\"", "This key expects a list.", 2}},
      {{30, "mapping key \"api\" already defined at line 12"},
       {"Invalid YAML syntax", "line 30, mapping key \"api\" already defined at line 12", syntaxHint, 30}},
      {{0, "yaml: expected single document, found multiple"},
       {"Invalid YAML syntax", "yaml: expected single document, found multiple", syntaxHint, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(explainYAML(c.entry), c.issue) << c.entry.message;
}

// The decoder messages are recognised exactly as the two regular expressions would.
TEST(ExplainTest, MessagePatternsAgreeWithTheRegularExpressions) {
  // Key and type are runs without white space, so a tab inside the key, a second word after the
  // type or an empty type sends the message on to the syntax issue.
  const std::regex unknownKey(R"(^field (\S+) not found in type (\S+)$)");
  // The value is matched lazily, so the split falls on the first " into " that lets the rest
  // match: "!!str `a into b` into int" gives the value "`a" and the type "b` into int". Blanks
  // after the tag are taken first, so "!!str into int into bool" gives "into int" and "bool". With
  // two blanks, "!!str  into int" has to give one back to find " into ", which leaves an empty
  // value.
  const std::regex wrongKind(R"(^cannot construct (!![a-z]+)\s*(.*?) into (.+)$)");
  const std::string messages[] = {
      "field a not found in type b",
      "field  a not found in type b",
      "field a not found in type b c",
      "field a not found in type ",
      "field a\tb not found in type T",
      "field a not found in type T\n",
      "cannot construct !!str `a into b` into int",
      "cannot construct !!str into into int",
      "cannot construct !!str  into int",
      "cannot construct !!str\n into int",
      "cannot construct !!str \ninto int",
      "cannot construct !!str x\ny into int",
      "cannot construct !!str x into y\nz into w",
      "cannot construct !!str x into ",
      "cannot construct !!str x into  ",
      "cannot construct !!Str x into int",
      "cannot construct !!str",
      "cannot construct !!strinto int",
      "cannot construct !! x into int",
      "cannot construct !!str into int into bool",
  };
  for (const auto& message : messages) {
    std::smatch m;
    const Issue issue = explainYAML({0, message});
    if (std::regex_search(message, m, unknownKey)) {
      EXPECT_EQ(issue.title, "Unknown key \"" + m[1].str() + "\"") << message;
    } else if (std::regex_search(message, m, wrongKind)) {
      EXPECT_EQ(issue.title, "Wrong kind of value") << message;
      EXPECT_EQ(issue.hint, "This key expects " + describeExpectedType(m[3].str()) + ".") << message;
      // Needs a name of its own, as value is a view into it; a view of the temporary from
      // m[2].str() would dangle.
      const std::string raw = m[2].str();
      std::string_view value = raw;
      while (value.starts_with('`')) value.remove_prefix(1);
      while (value.ends_with('`')) value.remove_suffix(1);
      EXPECT_TRUE(issue.detail.starts_with("got ")) << message;
      // An empty value leaves no quotes in the detail, just the kind, as in "got text".
      if (value.empty())
        EXPECT_EQ(issue.detail.find('"'), std::string::npos) << message;
      else
        EXPECT_TRUE(issue.detail.ends_with(" " + config::quote(value))) << message;
    } else {
      EXPECT_EQ(issue.title, "Invalid YAML syntax") << message;
    }
  }
}

TEST(ExplainTest, LongKeysAreStillRecognised) {
  // A matcher that recurses for each character, as std::regex may, can run out of stack on input
  // this long, so explainYAML must not need depth that grows with the message.
  const std::string key(200000, 'k');
  EXPECT_EQ(explainYAML({1, "field " + key + " not found in type config_models.GlobalSetup"}).title,
            "Unknown key \"" + key + "\"");
  EXPECT_EQ(explainYAML({1, "cannot construct !!" + std::string(200000, 's') + " `x` into int"}).detail,
            "line 1, got a different kind of value \"x\"");
}

TEST(ExplainTest, Findings) {
  const std::string_view versions[] = {"v1Beta", "v2"};
  struct Case {
    Finding finding;
    std::vector<Issue> issues;
  };
  // A finding that carries decoder problems yields one issue per problem. One built on a named
  // kind takes title and hint from the kind and the detail from the text added to it: ": route
  // api, rule strict" becomes "route api, rule strict". The last two rows match no known problem
  // and get a general title, with the message as detail, less a leading "yaml: ".
  const Case cases[] = {
      {Finding("yaml: no documents in stream"),
       {{"Config file is empty", "", "Add your configuration, starting with ApiVersion.", 0}}},
      {Finding("yaml: unmarshal errors:\n  line 1: field A not found in type config_models.GlobalSetup\n  line 2: x",
               nullptr, {{1, "field A not found in type config_models.GlobalSetup"}, {2, "x"}}),
       {{"Unknown key \"A\"", "line 1, in the top level of the file",
         "Check the spelling (keys are case sensitive) or remove it.", 1},
        {"Invalid YAML syntax", "line 2, x",
         "Check indentation (spaces only, no tabs), colons and quotes around that line.", 2}}},
      {Finding::Wrap(config::ErrRouteHeaderRuleMissing, ": route api, rule strict"),
       {{"Route uses a header rule that doesn't exist", "route api, rule strict",
         "Define the rule under Rules > HeaderRules, or fix the name on the route.", 0}}},
      {Finding::Of(config::ErrInvalidHeaderMode),
       {{"Invalid header collection mode", "", "Set the header rule Mode to All or Custom.", 0}}},
      {Finding::Of(config::ErrMissingURL),
       {{"Server without a URL", "", "Set the URL the gateway should forward requests to, e.g. http://127.0.0.1:3000.",
         0}}},
      {Finding::Wrap(config::ErrEmptyDefinition, ": auth method jwt"),
       {{"Entry without a value", "auth method jwt", "Give the entry its settings, or remove it.", 0}}},
      {Finding("unknown api version: v1beta"),
       {{"Unsupported ApiVersion", "v1beta", "Set ApiVersion to one of: v1Beta, v2.", 0}}},
      {Finding("unknown api version: "), {{"Unsupported ApiVersion", "", "Set ApiVersion to one of: v1Beta, v2.", 0}}},
      {Finding("yaml: document contains excessive aliasing"),
       {{"Invalid configuration", "document contains excessive aliasing",
         "Review the related section of your config file.", 0}}},
      {Finding("empty time window"),
       {{"Invalid configuration", "empty time window", "Review the related section of your config file.", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(explain(&c.finding, versions), c.issues) << c.finding.message;
  EXPECT_TRUE(explain(nullptr, versions).empty());
  // Index 6 is the row for v1beta, so a row inserted above it shifts the index. The versions in
  // the hint come from the argument: two were listed above, one here.
  EXPECT_EQ(explain(&cases[6].finding, config::kSupportedApiVersions)[0].hint, "Set ApiVersion to one of: v1Beta.");
}

TEST(ExplainTest, ContextOf) {
  using config::ErrGlobalUsageRuleMissing, config::ErrNoServers;
  // What remains after the kind's own text loses its leading colons and blanks and its trailing
  // white space, but nothing inside: " rule: strict" keeps its colon, and " : :  x y \t" becomes
  // "x y".
  EXPECT_EQ(contextOf(Finding::Wrap(ErrGlobalUsageRuleMissing, " rule: strict"), ErrGlobalUsageRuleMissing),
            "rule: strict");
  EXPECT_EQ(contextOf(Finding::Wrap(ErrNoServers, " : :  x y \t"), ErrNoServers), "x y");
  EXPECT_EQ(contextOf(Finding::Of(ErrNoServers), ErrNoServers), "");
  // A finding that isn't of the given kind has no context, so the result is empty and not the
  // whole message.
  EXPECT_EQ(contextOf(Finding("something else"), ErrNoServers), "");
}

TEST(ExplainTest, TypeWords) {
  // Leading stars and everything up to the last dot are ignored: "a.b.AccessLogRule" is looked up
  // as AccessLogRule. Unknown and empty names get "this section".
  const std::pair<std::string, std::string> sections[] = {
      {"config_models.GlobalSetup", "the top level of the file"},
      {"**config_models.RuleBinding", "GlobalConfig, a server or a route"},
      {"RulesRegistry", "the Rules block"},
      {"a.b.AccessLogRule", "an access log rule"},
      {"config_models.Unknown", "this section"},
      {"", "this section"},
  };
  for (const auto& [type, words] : sections) EXPECT_EQ(sectionOf(type), words) << type;

  // A star matters here: "*config_models.ServerTLS" is a nested block like other sections, but
  // "*bool" doesn't count as "bool".
  const std::pair<std::string, std::string> expected[] = {
      {"[]types.RuleName", "a list"},         {"map[string]string", "a nested block"},
      {"*config_models.ServerTLS", "a nested block"}, {"int", "a number"},
      {"float64", "a number"},                {"time.Duration", "a number"},
      {"bool", "true or false"},              {"*bool", "a different kind of value"},
      {"string", "text"},                     {"types.RuleName", "a different kind of value"},
  };
  for (const auto& [type, words] : expected) EXPECT_EQ(describeExpectedType(type), words) << type;
}

TEST(SortIssuesTest, OrdersAndDropsRepeats) {
  auto issue = [](std::string title, std::string detail, int line = 0, std::string hint = "") {
    return Issue{std::move(title), std::move(detail), std::move(hint), line};
  };
  // Six issues come down to four. The second "a", "z" goes, and so does the "b", "1" with "later
  // hint": another hint doesn't make an issue distinct, and the first one stays. "B" comes before
  // "a" because capitals sort first in byte order.
  EXPECT_EQ(sortIssues({issue("b", "2"), issue("a", "z"), issue("b", "1"), issue("b", "1", 0, "later hint"),
                        issue("a", "z"), issue("B", "")}),
            (std::vector<Issue>{issue("B", ""), issue("a", "z"), issue("b", "1"), issue("b", "2")}));
  // Lines first; within one line by title.
  EXPECT_EQ(sortIssues({issue("x", "line 9", 9), issue("b", "line 3", 3), issue("a", "line 3", 3),
                        issue("a", "line 3", 3)}),
            (std::vector<Issue>{issue("a", "line 3", 3), issue("b", "line 3", 3), issue("x", "line 9", 9)}));
  EXPECT_TRUE(sortIssues({}).empty());
}

TEST(PluralTest, Counts) {
  // Zero takes the plural, and the s goes after the whole phrase, as in "0 auth methods" in the
  // reports above.
  EXPECT_EQ(plural(0, "server"), "0 servers");
  EXPECT_EQ(plural(1, "auth method"), "1 auth method");
  EXPECT_EQ(plural(2, "error"), "2 errors");
}

}  // namespace
}  // namespace velquor::check
