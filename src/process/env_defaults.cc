#include "base/text.h"
#include "process/env_defaults.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <limits>

namespace velquor::process {
namespace {

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

std::string envTextOr(const char* name, std::string fallback) {
  const char* v = envValue(name);
  return v ? std::string(v) : fallback;
}

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == yes) return true;
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == no) return false;
  return std::nullopt;
}

bool envBoolOr(const char* name, bool fallback) {
  const char* v = envValue(name);
  if (!v) return fallback;
  return ParseBool(v).value_or(fallback);
}

std::vector<std::string> envListOr(const char* name, std::vector<std::string> fallback) {
  const char* v = envValue(name);
  if (!v) return fallback;
  std::vector<std::string> pieces;
  std::string_view rest = v;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = base::trimAsciiSpace(rest.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return pieces.empty() ? fallback : pieces;
}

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

std::chrono::nanoseconds envDurationOr(const char* name, std::chrono::nanoseconds fallback) {
  const char* v = envValue(name);
  if (!v) return fallback;
  auto d = ParseDuration(v);
  if (!d || *d < std::chrono::nanoseconds(1)) return fallback;
  return *d;
}

int64_t envIntOr(const char* name, int64_t fallback) {
  const char* v = envValue(name);
  if (!v) return fallback;
  std::string_view text = v;
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return fallback;
  return value;
}

bool stdoutIsTerminal(int fd) {
  if (fd < 0) return false;
  if (const char* noColour = std::getenv("NO_COLOR"); noColour && *noColour) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

}  // namespace velquor::process
