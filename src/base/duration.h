// Durations written as text: "1500ms", "2h45m", "30s".
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace velquor::base {

// A sequence of decimal numbers each with a unit (ns, us, µs, ms, s, m, h), optionally
// signed, as in "-1.5h" or "2h45m"; "0" needs no unit. Empty when malformed or out of range.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace velquor::base
