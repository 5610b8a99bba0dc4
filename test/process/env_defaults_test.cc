/*
 * Checks how environment variables become typed settings with a fallback, and when output counts
 * as a terminal. Most checks set a variable through ScopedEnv, call a reader and compare, with the
 * fallback expected for text the reader does not take. Durations are tested twice: once for the
 * bare syntax, and once through the reader, which is stricter because it also turns down zero and
 * negative values. The environment belongs to the whole process, so each variable must be cleared
 * before the next case uses it.
 */
#include "process/env_defaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace velquor::process {
namespace {

using namespace std::chrono_literals;

// Sets one variable for the duration of a test case; nullptr unsets it.
class ScopedEnv {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the object; the string literals used
  // here do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Leaves the variable unset, whatever it held before the object was made.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Anything but a positive duration with a unit gives the 10s fallback: "0s", "-5s" and the
// unitless "1" do, while "1ns" is kept.
TEST(EnvDefaults, Durations) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds expected;
  };
  const Case cases[] = {
      {nullptr, 10s}, {"", 10s}, {"0s", 10s}, {"abc", 10s}, {"-5s", 10s}, {"1500ms", 1500ms}, {"1h30m", 90min},
      {"15s", 15s},   {"2.5s", 2500ms},      {"1", 10s},   {"1ns", 1ns},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VELQUOR_TEST_DURATION", c.value);
    // Streaming a null char pointer is undefined, so the unset case prints a placeholder.
    EXPECT_EQ(envDurationOr("VELQUOR_TEST_DURATION", 10s), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// Zero is the one number valid without a unit. Digits may be missing on one side of the point but
// not both, and both UTF-8 spellings of the micro sign are taken. The last case is exactly
// INT64_MAX nanoseconds; 9999999999h exceeds that range and gives nullopt.
TEST(EnvDefaults, DurationSyntax) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> expected;
  };
  const Case cases[] = {
      {"0", 0ns},          {"+5s", 5s},         {"-1.5h", -90min},        {".5s", 500ms},       {"5.s", 5s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},                {"3\xC2\xB5s", 3us},  {"3\xCE\xBCs", 3us},
      {"", std::nullopt},  {"s", std::nullopt}, {"5", std::nullopt},      {".s", std::nullopt}, {"5x", std::nullopt},
      {"1.5.5s", std::nullopt},                 {"9999999999h", std::nullopt},                  {"- 5s", std::nullopt},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.expected) << c.text;
}

TEST(EnvDefaults, BooleansIntegersListsAndText) {
  // The fallback is false, so an unknown word such as "yes" reads the same as a real "False".
  const std::pair<const char*, bool> bools[] = {{"T", true},     {"true", true},   {"1", true},    {"False", false},
                                                {"yes", false},  {"on", false},    {"", false},    {"TRUE", true}};
  for (const auto& [value, expected] : bools) {
    ScopedEnv env("VELQUOR_TEST_BOOL", value);
    EXPECT_EQ(envBoolOr("VELQUOR_TEST_BOOL", false), expected) << value;
  }

  // Zero and negative numbers are kept here, unlike for durations; the whole text must be a
  // number, so "12x" is not read as 12.
  const std::pair<const char*, int64_t> ints[] = {{"abc", 20000}, {"-1", -1}, {"0", 0}, {"+7", 7}, {"12x", 20000},
                                                  {"", 20000},    {"+-3", 20000}};
  for (const auto& [value, expected] : ints) {
    ScopedEnv env("VELQUOR_TEST_INT", value);
    EXPECT_EQ(envIntOr("VELQUOR_TEST_INT", 20000), expected) << value;
  }

  {
    // Items are trimmed and empty ones dropped, which leaves one entry here.
    ScopedEnv env("VELQUOR_TEST_LIST", ", \tstdout ,");
    EXPECT_EQ(envListOr("VELQUOR_TEST_LIST", {}), std::vector<std::string>{"stdout"});
  }
  {
    // Only blanks between the commas means no items at all, which counts as unset.
    ScopedEnv env("VELQUOR_TEST_LIST", "  ,  ");
    EXPECT_EQ(envListOr("VELQUOR_TEST_LIST", {"fallback"}), std::vector<std::string>{"fallback"});
  }
  {
    ScopedEnv env("VELQUOR_TEST_LIST", "a, b ,c");
    EXPECT_EQ(envListOr("VELQUOR_TEST_LIST", {}), (std::vector<std::string>{"a", "b", "c"}));
  }
  {
    // Text keeps its surrounding blanks; only an empty value gives way to the fallback.
    ScopedEnv env("VELQUOR_TEST_TEXT", " 9000 ");
    EXPECT_EQ(envTextOr("VELQUOR_TEST_TEXT", "8080"), " 9000 ");
  }
  {
    ScopedEnv env("VELQUOR_TEST_TEXT", "");
    EXPECT_EQ(envTextOr("VELQUOR_TEST_TEXT", "8080"), "8080");
  }
}

TEST(StdoutIsTerminal, OnlyCharacterDevicesWithoutNoColor) {
  int file = ::open("/dev/null", O_WRONLY);  // a character device
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  {
    // NO_COLOR may be set where the tests run and would make the first check fail.
    ScopedEnv env("NO_COLOR", nullptr);
    EXPECT_TRUE(stdoutIsTerminal(file));
    EXPECT_FALSE(stdoutIsTerminal(pipeFds[1]));
    // An invalid descriptor gives false rather than an error.
    EXPECT_FALSE(stdoutIsTerminal(-1));
  }
  {
    ScopedEnv env("NO_COLOR", "1");
    EXPECT_FALSE(stdoutIsTerminal(file));
  }
  ::close(file);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

}  // namespace
}  // namespace velquor::process
