/*
 * Runs whole documents through the parser and checks the document, errors and warnings that come
 * back. Most tests write gateway.yaml into a fresh temporary folder and parse it from there, while
 * one hands a ready GlobalSetup straight to GatewayConfigParser::Parse. Together they pin the
 * order of the stages: read and decode, then the version, then the presence of servers. A failure
 * in one of these stages ends the run with a single error and no document.
 */
#include "config/parser.h"

#include <gtest/gtest.h>

#include "config/decode_yaml.h"
#include "temp_dir.h"

namespace velquor::config {
namespace {

// The route's TargetServer has to name the server above it, or the document would no longer pass
// without errors.
constexpr std::string_view kMinimal = R"(ApiVersion: v1Beta
ServerConfigs:
  users:
    URL: http://users:8080
ServerRoutes:
  api:
    TargetServer: users
    PathPattern: /api
)";

std::vector<std::string> messages(const Findings& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.message);
  return out;
}

class ParseFromFilesTest : public ::testing::Test {
 protected:
  testing::TempDir root;

  // Each call overwrites gateway.yaml, so one test can parse several documents in a row.
  ParseResult parse(std::string_view content) {
    root.write("gateway.yaml", content);
    return ParseConfigFromYamlFilesInRoot(root.path().string(), "gateway.yaml", true);
  }
};

TEST_F(ParseFromFilesTest, ValidDocumentIsReturnedUsable) {
  ParseResult result = parse(kMinimal);
  ASSERT_TRUE(result.document.has_value());
  EXPECT_TRUE(result.usable());
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.document->ServerRoutes.at("api").TargetServer, "users");
}

TEST_F(ParseFromFilesTest, VersionIsCheckedFirstAndAlone) {
  struct Case {
    std::string apiVersionLine, message;
  };
  // The version is compared as written, so a leading blank is enough to refuse it and shows up in
  // the message. The last case has no version at all: the message ends in an empty name, and the
  // route to an unknown server goes unreported.
  const Case cases[] = {
      {"ApiVersion: v1beta\n", "unknown api version: v1beta"},
      {"ApiVersion: \" v1Beta\"\n", "unknown api version:  v1Beta"},
      {"ServerRoutes:\n  r:\n    TargetServer: nowhere\n", "unknown api version: "},
  };
  for (const auto& c : cases) {
    // No servers and no routes: the version problem is the only one reported.
    ParseResult result = parse(c.apiVersionLine);
    EXPECT_FALSE(result.document.has_value());
    EXPECT_EQ(messages(result.errors), std::vector<std::string>{c.message});
    EXPECT_TRUE(result.warnings.empty());
  }
}

TEST_F(ParseFromFilesTest, NoServersIsTheOnlyFinding) {
  // A missing key and an empty map count as the same thing. Neither document has routes, yet that
  // is not reported as well.
  for (std::string_view doc : {"ApiVersion: v1Beta\n", "ApiVersion: v1Beta\nServerConfigs: {}\n"}) {
    ParseResult result = parse(doc);
    EXPECT_FALSE(result.document.has_value());
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].message, "no servers specified");
    EXPECT_TRUE(result.errors[0].Is(ErrNoServers));
  }
}

TEST_F(ParseFromFilesTest, ReadAndDecodeFailuresAreOneErrorWithoutDocument) {
  struct Case {
    std::string name, content, message;
  };
  // An empty message marks the case whose text is checked only by its beginning.
  const Case cases[] = {
      {"missing.yaml", "", ""},
      {"gateway.yaml", "ApiVersion: v1Beta\nServerConfigs:\n  s:\n    Modes: [IP]\n",
       "yaml: unmarshal errors:\n  line 4: field Modes not found in type config_models.ServerSetup"},
      {"gateway.yaml", "", "yaml: no documents in stream"},
  };
  for (const auto& c : cases) {
    if (c.name == "gateway.yaml") root.write(c.name, c.content);
    ParseResult result = ParseConfigFromYamlFilesInRoot(root.path().string(), c.name, true);
    EXPECT_FALSE(result.document.has_value());
    ASSERT_EQ(result.errors.size(), 1u) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(result.errors[0].message, c.message);
    } else {
      EXPECT_TRUE(result.errors[0].message.starts_with("file \"missing.yaml\" can't be read from"))
          << result.errors[0].message;
    }
    EXPECT_TRUE(result.warnings.empty());
  }
}

TEST(ParseTest, BundledExampleIsValid) {
  ParseResult result = ParseConfigFromYamlFilesInRoot(VELQUOR_EXAMPLES_DIR, "gateway.yaml", true);
  EXPECT_TRUE(result.usable());
  // Prints the text of each error, since usable() alone would not tell what is wrong with the
  // example.
  for (const auto& e : result.errors) ADD_FAILURE() << e.message;
}

TEST(ParseTest, AppendsToTheListsItIsGiven) {
  GlobalSetup doc{.ApiVersion = "v1Beta",
                  .Servers = {{"s", ServerSetup{.URL = "http://s"}}},
                  .ServerRoutes = {{"r", RouteSetup{.TargetServer = "s", .PathPattern = "/r"}}}};
  Findings errors, warnings;
  errors.push_back(Finding{"earlier error"});
  ParseResult result = GatewayConfigParser::Parse(std::move(doc), std::move(errors), std::move(warnings), false);
  ASSERT_TRUE(result.document.has_value());
  EXPECT_EQ(messages(result.errors), std::vector<std::string>{"earlier error"});
  // An error that was in the list beforehand still makes the result unusable, although the
  // document itself is returned. Callers must therefore ask usable() and not just look for a
  // document.
  EXPECT_FALSE(result.usable());
}

}  // namespace
}  // namespace velquor::config
