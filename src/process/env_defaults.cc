/*
 * Reads flag defaults from environment variables, treating an empty variable as unset. The typed
 * readers fetch the text through one helper, parse it, and return the caller's fallback, without
 * reporting an error, when it does not parse.
 */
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

// Matches whole spellings without trimming or case folding: "True" parses, while "tRUE" and "
// true" give nullopt.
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
  // A view over the environment's own text; the pieces are copied out of it. " a, ,b" gives {"a",
  // "b"}.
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
  // from_chars takes no leading '+', so one is dropped: "+5" gives 5. "+-5" keeps its sign and
  // fails, where dropping it would yield -5.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "12x"; a value outside int64_t sets ec.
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
