/*
 * Checks the logger by what it hands to its writer: each fixture test installs a capturing writer
 * through init, logs events, then parses or pattern-matches the captured lines. Logging setup is
 * process-wide, so init must run before anything is logged, and TearDown replaces the writer after
 * each test. The last two tests need no fixture, as they only turn text into a level or a format.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

namespace velquor::log {
namespace {

// Installs the log with a writer that keeps every line it is handed.
class LogTest : public ::testing::Test {
 protected:
  void init(Level minimum, LogFormat format = LogFormat::Json, std::string_view stream = "gateway",
            std::string_view version = "v0.2.0-beta") {
    // The writer captures this fixture, so it must not stay installed once the test object is
    // gone. Each line is copied because it arrives as a view.
    InitLog(minimum, format, [this](std::string_view line) { lines.emplace_back(line); }, stream, version);
  }
  void TearDown() override { InitLog(Level::Info, LogFormat::Json, nullptr, "", ""); }

  std::vector<std::string> lines;
};

std::vector<std::string> keysOf(const std::string& line) {
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order of the text; plain json would sort them and hide a
  // wrong field order.
  auto event = nlohmann::ordered_json::parse(line);
  for (const auto& [key, value] : event.items()) keys.push_back(key);
  return keys;
}

TEST_F(LogTest, JsonLineHasFixedFieldOrderAndOneLinePerEvent) {
  init(Level::Info);
  GetLog("Gate").With("route", "/api").info("Gate released", {{"error", "boom"}, JsonField("n", "[1,2]")});
  // Stops the test here, since indexing an empty vector below would be undefined.
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  EXPECT_EQ(line.back(), '\n');
  // The first newline is also the last character, so the event cannot span two lines.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(keysOf(line), (std::vector<std::string>{"level", "stream", "version", "component", "route", "error", "n",
                                                     "time", "caller", "message"}));
  auto event = nlohmann::json::parse(line);
  EXPECT_EQ(event["level"], "info");
  EXPECT_EQ(event["stream"], "gateway");
  EXPECT_EQ(event["version"], "v0.2.0-beta");
  EXPECT_EQ(event["component"], "Gate");
  // The text given to JsonField lands as a real array, not as a quoted string.
  EXPECT_EQ(event["n"], nlohmann::json::array({1, 2}));
  EXPECT_EQ(event["message"], "Gate released");
  EXPECT_TRUE(std::regex_match(event["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_TRUE(std::regex_match(event["caller"].get<std::string>(), std::regex(R"(log_test\.cc:\d+)")));
}

TEST_F(LogTest, InvalidUtf8AndControlsInAnyFieldStillGiveAJsonLine) {
  init(Level::Info);
  // The explicit length covers all 11 bytes. 0xFF is never valid, and 0xC3 lacks its continuation
  // byte because "(" follows, so each is replaced alone and "(" survives.
  const std::string bad("up\xff\xc3(\x01\"\n\xe2\x80\xa8", 11);
  GetLog(bad).With("path", bad).info(bad, {{"error", bad}});
  ASSERT_EQ(lines.size(), 1u);
  auto event = nlohmann::json::parse(lines[0]);  // throws on a line that is not JSON
  const std::string want = "up\xEF\xBF\xBD\xEF\xBF\xBD(\x01\"\n\xE2\x80\xA8";  // one U+FFFD per bad byte
  for (const char* key : {"component", "path", "error", "message"}) EXPECT_EQ(event[key], want) << key;
  // Looks at the raw line, because parsing turns the escape back into the character.
  EXPECT_NE(lines[0].find("\\u2028"), std::string::npos) << "U+2028 is escaped";
}

TEST_F(LogTest, ComponentLoggersDoNotShareContext) {
  init(Level::Info);
  auto base = GetLog("A");
  // With must leave base untouched: base logs after the call and still shows no id.
  auto withId = base.With("id", "1");
  base.info("plain");
  withId.info("tagged");
  EXPECT_EQ(nlohmann::json::parse(lines[0]).count("id"), 0u);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["id"], "1");
}

TEST_F(LogTest, MinimumLevelFiltersButStdlibLinesStillPass) {
  init(Level::Error);
  GetLog("Initializer").info("gateway starting");
  GetLog("Initializer").error("failed");
  // This line carries no level, so the Error minimum does not drop it; only Disabled silences it.
  // Its trailing newline is trimmed from the message.
  Stdlib("http: TLS handshake error from 127.0.0.1:5000: EOF\n");
  ASSERT_EQ(lines.size(), 2u);
  auto stdlib = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(keysOf(lines[1]), (std::vector<std::string>{"stream", "version", "component", "time", "message"}));
  EXPECT_EQ(stdlib["component"], "stdlib");
  EXPECT_EQ(stdlib["message"], "http: TLS handshake error from 127.0.0.1:5000: EOF");

  // Drops the two earlier lines so that the emptiness check sees only what Disabled lets through.
  lines.clear();
  init(Level::Disabled);
  GetLog("X").error("nothing");
  Stdlib("nothing either");
  EXPECT_TRUE(lines.empty());
}

TEST_F(LogTest, DefaultLoggerHasNoComponentOrCallerAndEmptyFixedFieldsAreLeftOut) {
  init(Level::Info, LogFormat::Json, "", "");
  processLog().warn("gateway_config: unknown header rule name \"x\"");
  EXPECT_EQ(keysOf(lines[0]), (std::vector<std::string>{"level", "time", "message"}));
}

TEST_F(LogTest, ConsoleLineCarriesTimeLevelCallerMessageAndFields) {
  init(Level::Info, LogFormat::Console);
  GetLog("Gate").warn("upstream failed", {{"error", "refused"}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z WRN log_test\.cc:\d+ > upstream failed )"
                           R"(stream=gateway version=v0\.2\.0-beta component=Gate error=refused\n)")))
      << lines[0];
}

TEST(ParseLevel, AcceptsNamesAndRawNumbers) {
  struct Case {
    std::string text;
    bool ok;
    Level level;
  };
  // Names are trimmed and matched in any case. Numbers need more than a range check: 127 and -128
  // pass and 128 fails, but 6 is refused too.
  const Case cases[] = {
      {" WARN ", true, Level::Warn},   {"trace", true, Level::Trace}, {"disabled", true, Level::Disabled},
      {"-1", true, Level::Trace},      {"3", true, Level::Error},     {"127", true, static_cast<Level>(127)},
      {"-128", true, static_cast<Level>(-128)},
      {"6", false, {}},                {"128", false, {}},            {"verbose", false, {}},
      {"", false, {}},                 {"1.5", false, {}},
  };
  for (const auto& c : cases) {
    auto level = ParseLevel(c.text);
    EXPECT_EQ(level.has_value(), c.ok) << c.text;
    // A failed EXPECT does not end the test, so level is tested again before it is dereferenced.
    if (c.ok && level) {
      EXPECT_EQ(*level, c.level) << c.text;
    }
  }
}

TEST(ParseLogFormat, NormalisesOrRefuses) {
  struct Case {
    std::string text;
    LogFormat format;
  };
  const Case accepted[] = {{" Console ", LogFormat::Console}, {"JSON", LogFormat::Json}};
  for (const auto& c : accepted) {
    auto format = ParseLogFormat(c.text);
    // The streamed error() is evaluated only when the assertion fails, that is, when an error
    // exists.
    ASSERT_TRUE(format) << c.text << ": " << format.error();
    EXPECT_EQ(*format, c.format) << c.text;
  }
  auto refused = ParseLogFormat("text");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(unknown log format "text", expected "json" or "console")");
}

}  // namespace
}  // namespace velquor::log
