#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace velquor::log {
namespace {

std::atomic<int> gMinimum{static_cast<int>(Level::Info)};

const char* levelName(Level l) {
  switch (l) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void appendTime(std::string& out) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  out += buf;
}

}  // namespace

void setMinimumLevel(Level level) { gMinimum.store(static_cast<int>(level), std::memory_order_relaxed); }
Level minimumLevel() { return static_cast<Level>(gMinimum.load(std::memory_order_relaxed)); }

bool parseLevel(std::string_view text, Level& out) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info}, {"warn", Level::Warn}, {"error", Level::Error}};
  for (auto& [name, level] : kLevels)
    if (name == text) {
      out = level;
      return true;
    }
  return false;
}

void Logger::log(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  std::string line;
  line.reserve(160 + message.size());
  line += "{\"level\":\"";
  line += levelName(level);
  line += "\",\"time\":\"";
  appendTime(line);
  line += "\"";
  if (!component_.empty()) {
    line += ",\"component\":";
    appendJsonString(line, component_);
  }
  for (const auto& [key, value] : context_) {
    line.push_back(',');
    appendJsonString(line, key);
    line.push_back(':');
    appendJsonString(line, value);
  }
  for (const auto& f : fields) {
    line.push_back(',');
    appendJsonString(line, f.key);
    line.push_back(':');
    appendJsonString(line, f.value);
  }
  line += ",\"message\":";
  appendJsonString(line, message);
  line += "}\n";
  // One write call per event, so concurrent lines never interleave.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

Logger GetLog(std::string_view component) { return Logger(std::string(component)); }

const Logger& processLog() {
  static const Logger logger{std::string()};
  return logger;
}

}  // namespace velquor::log
