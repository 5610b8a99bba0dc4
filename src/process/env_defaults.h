// Defaults of the command-line flags taken from environment variables, and the
// terminal test that decides whether output may be coloured.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace velquor::process {

// The variable's value when set and not empty, else `fallback`; taken as it is.
std::string envTextOr(const char* name, std::string fallback);
// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False; anything else gives `fallback`.
bool envBoolOr(const char* name, bool fallback);
// Comma-separated pieces, trimmed, empty ones dropped; no piece left gives `fallback`.
std::vector<std::string> envListOr(const char* name, std::vector<std::string> fallback);
// A duration such as 1500ms or 1h30m; unparsable or below 1ns gives `fallback`.
std::chrono::nanoseconds envDurationOr(const char* name, std::chrono::nanoseconds fallback);
// A base-10 signed integer; zero and negative values are kept.
int64_t envIntOr(const char* name, int64_t fallback);

using base::ParseDuration;
// Boolean spellings of the environment defaults and boolean flag values.
std::optional<bool> ParseBool(std::string_view text);

// Whether coloured output may go to `fd`: false for -1 (not a file of the process, such
// as a buffer), when NO_COLOR is set to a non-empty value, or when `fd` is not a
// character device.
bool stdoutIsTerminal(int fd);

}  // namespace velquor::process
