// Component loggers for the operational log (standard error, one JSON object per line).
//
//   auto log = velquor::log::GetLog("Gate");
//   log.info("Loading gate configuration");
//   log.warn("upstream request failed", {{"upstream", name}, {"error", err}});
//
// Every event is written with a single write call. Levels below the minimum cost one
// comparison: check enabled() before building expensive fields.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velquor::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error };

struct Field {
  std::string_view key;
  std::string_view value;
};

void setMinimumLevel(Level level);
Level minimumLevel();
// Parses "trace", "debug", "info", "warn", "error"; false for anything else.
bool parseLevel(std::string_view text, Level& out);

class Logger {
 public:
  explicit Logger(std::string component) : component_(std::move(component)) {}

  bool enabled(Level level) const { return level >= minimumLevel(); }
  void log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;

  void trace(std::string_view m, std::initializer_list<Field> f = {}) const { if (enabled(Level::Trace)) log(Level::Trace, m, f); }
  void debug(std::string_view m, std::initializer_list<Field> f = {}) const { if (enabled(Level::Debug)) log(Level::Debug, m, f); }
  void info(std::string_view m, std::initializer_list<Field> f = {}) const { if (enabled(Level::Info)) log(Level::Info, m, f); }
  void warn(std::string_view m, std::initializer_list<Field> f = {}) const { if (enabled(Level::Warn)) log(Level::Warn, m, f); }
  void error(std::string_view m, std::initializer_list<Field> f = {}) const { if (enabled(Level::Error)) log(Level::Error, m, f); }

  const std::string& component() const { return component_; }
  // A copy of this logger that stamps one more field on every line.
  Logger With(std::string_view key, std::string_view value) const {
    Logger copy = *this;
    copy.context_.emplace_back(std::string(key), std::string(value));
    return copy;
  }

 private:
  std::string component_;
  std::vector<std::pair<std::string, std::string>> context_;
};

// A logger stamped with `component`.
Logger GetLog(std::string_view component);
// The process-wide logger without a component.
const Logger& processLog();

}  // namespace velquor::log
