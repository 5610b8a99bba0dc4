#include "base/duration.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace velquor::base {

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  using u128 = unsigned __int128;
  constexpr u128 kMax = static_cast<u128>(std::numeric_limits<int64_t>::max());
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"ns", 1},           {"us", 1000},          {"\xC2\xB5s", 1000},       {"\xCE\xBCs", 1000},
      {"ms", 1000000},     {"s", 1000000000},     {"m", 60LL * 1000000000},  {"h", 3600LL * 1000000000}};
  u128 total = 0;
  while (!s.empty()) {
    // Whole part, then an optional fraction; at least one digit in either.
    u128 whole = 0;
    std::size_t i = 0;
    bool digits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      if (whole > kMax) return std::nullopt;
      digits = true;
    }
    u128 fraction = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        digits = true;
        if (scale <= kMax) {  // digits beyond nanosecond precision no longer matter
          fraction = fraction * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    std::size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && (s[unitLength] < '0' || s[unitLength] > '9')) ++unitLength;
    auto unitText = s.substr(0, unitLength);
    int64_t unit = 0;
    for (const auto& [name, nanos] : kUnits)
      if (name == unitText) unit = nanos;
    if (unit == 0) return std::nullopt;
    s.remove_prefix(unitLength);
    u128 value = whole * static_cast<u128>(unit);
    value += fraction * static_cast<u128>(unit) / scale;
    total += value;
    if (total > kMax + (negative ? 1 : 0)) return std::nullopt;
  }
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(-static_cast<__int128>(total)));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace velquor::base
