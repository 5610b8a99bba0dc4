// The gateway's operational log: structured events on standard error, one line each,
// as JSON objects or in a coloured console form.
//
//   auto log = velquor::log::GetLog("Gate");
//   log.info("Gate released");
//   log.warn("upstream request failed", {{"upstream", name}, {"error", err}});
//
// A JSON line holds, in this order: "level", "stream", "version", "component", the
// logger's own context fields, the event's fields, "time", "caller" and "message".
// Every event is handed to the writer in one call. An event below the minimum level
// costs one atomic load: check enabled() before building expensive fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace velquor::log {

// Raw level numbers; events at or above the process-wide minimum are written.
enum class Level : int {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  NoLevel = 6,  // lines of the standard logging facility carry no level
  Disabled = 7,
};

enum class LogFormat { Json, Console };

// A field of one event. `json` marks a value that is already JSON (a list, a bool).
struct Field {
  std::string_view key;
  std::string_view value;
  bool json = false;
};
inline Field JsonField(std::string_view key, std::string_view json) { return Field{key, json, true}; }
// ["a","b"]: a list of texts as a JSON value for JsonField.
std::string JsonList(const std::vector<std::string>& items);
// Appends `s` to `out` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

using Writer = std::function<void(std::string_view line)>;

// Where a logging call stands. Filled from default arguments at the call site; the
// builtins work with every compiler the project builds with.
struct SourceLocation {
  const char* file;
  int line;
};

// The wall clock, for log times and event timestamps.
std::chrono::system_clock::time_point UtcNow();
// RFC 3339 in UTC with milliseconds: 2026-05-01T12:00:00.123Z.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);

// Trims and lower-cases `text`; accepts the level names and a raw number from -128 to
// 127 other than 6. Nothing when refused.
std::optional<Level> ParseLevel(std::string_view text);
// Trims and lower-cases `text`; fails with "unknown log format %q, expected %q or %q".
base::Result<LogFormat> ParseLogFormat(std::string_view text);

// Installs the log once, before the process starts its tasks. An empty writer means
// standard error; empty stream or version texts leave those fields out.
void InitLog(Level minimum, LogFormat format, Writer writer, std::string_view stream, std::string_view version);
Level MinimumLevel();

class Logger {
 public:
  Logger() { context_.reserve(kContextReserve); }
  explicit Logger(std::string_view component, bool withCaller = true);

  bool enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(MinimumLevel()); }

  void log(Level level, std::string_view message, std::initializer_list<Field> fields = {},
           SourceLocation where = {__builtin_FILE(), __builtin_LINE()}) const {
    if (enabled(level)) write(level, message, fields, where);
  }
  void trace(std::string_view m, std::initializer_list<Field> f = {},
             SourceLocation where = {__builtin_FILE(), __builtin_LINE()}) const {
    log(Level::Trace, m, f, where);
  }
  void debug(std::string_view m, std::initializer_list<Field> f = {},
             SourceLocation where = {__builtin_FILE(), __builtin_LINE()}) const {
    log(Level::Debug, m, f, where);
  }
  void info(std::string_view m, std::initializer_list<Field> f = {},
            SourceLocation where = {__builtin_FILE(), __builtin_LINE()}) const {
    log(Level::Info, m, f, where);
  }
  void warn(std::string_view m, std::initializer_list<Field> f = {},
            SourceLocation where = {__builtin_FILE(), __builtin_LINE()}) const {
    log(Level::Warn, m, f, where);
  }
  void error(std::string_view m, std::initializer_list<Field> f = {},
             SourceLocation where = {__builtin_FILE(), __builtin_LINE()}) const {
    log(Level::Error, m, f, where);
  }

  // For events whose fields are built at run time.
  void logFields(Level level, std::string_view message, std::span<const Field> fields,
                 SourceLocation where = {__builtin_FILE(), __builtin_LINE()}) const {
    if (enabled(level)) write(level, message, fields, where);
  }

  // A copy of this logger that stamps one more field on every line.
  Logger With(std::string_view key, std::string_view value) const;

 private:
  static constexpr std::size_t kContextReserve = 500;
  void write(Level level, std::string_view message, std::initializer_list<Field> fields,
             const SourceLocation& where) const {
    write(level, message, std::span<const Field>(fields.begin(), fields.size()), where);
  }
  void write(Level level, std::string_view message, std::span<const Field> fields, const SourceLocation& where) const;

  std::string context_;  // pre-encoded ,"key":"value" pairs, "component" first
  bool withCaller_ = false;
};

// A logger stamped with `component` and the caller of each event.
Logger GetLog(std::string_view component);
// The default logger, for code without a component: no component, no caller.
const Logger& processLog();
// One line of the standard logging facility (HTTP server diagnostics): written as an
// event without level and caller under the component "stdlib". A trailing line end is
// dropped.
void Stdlib(std::string_view line);

}  // namespace velquor::log
