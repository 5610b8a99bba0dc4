/*
 * Builds one JSON line per event and hands it to the installed writer or to standard error. A
 * logging call that passes the level check reaches Logger::write, which joins the fixed fields,
 * the logger's own context and the event's fields, then calls emit. In console format emit parses
 * that JSON line again and renders it as text. InitLog fills the shared setup without a lock, so
 * it must finish before other threads log; the minimum level alone is atomic.
 */
#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "log/json_text.h"

namespace velquor::log {
namespace {

// Set once by InitLog before the process starts its tasks; read by every event.
struct Setup {
  LogFormat format = LogFormat::Json;
  bool colour = false;
  Writer writer;
  std::string fixedFields;  // ,"stream":"...","version":"..."
};

// Built on first use, so an event logged before InitLog, even from a static initialiser, finds the
// defaults: JSON to standard error.
Setup& setup() {
  static Setup s;
  return s;
}

std::atomic<int> gMinimum{static_cast<int>(Level::Info)};

// NoLevel and numbers without a name give an empty text, and write() then leaves "level" out.
std::string_view levelName(Level l) {
  switch (l) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    case Level::Panic: return "panic";
    default: return {};
  }
}

std::string_view basename(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void writeStderr(std::string_view line) {
  // write() may take only part of the line, so the remainder goes out in further calls; on an
  // error the remainder is dropped.
  while (!line.empty()) {
    auto n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Console form: time, level, caller and message first, then the remaining fields as
// name=value pairs. Built from the JSON line so both forms carry the same content.
std::string toConsole(std::string_view jsonLine, bool colour) {
  // With exceptions off, bad JSON (say, from a malformed JsonField value) yields a value that is
  // no object, and the line then goes out unchanged. ordered_json keeps the fields in the order
  // they were written.
  auto event = nlohmann::ordered_json::parse(jsonLine, nullptr, false);
  if (!event.is_object()) return std::string(jsonLine);
  auto paint = [colour](std::string_view code, std::string_view text) {
    if (!colour) return std::string(text);
    return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
  };
  auto text = [](const nlohmann::ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };

  std::string level = event.contains("level") ? text(event["level"]) : "";
  static constexpr std::pair<std::string_view, std::pair<std::string_view, std::string_view>> kLevels[] = {
      {"trace", {"TRC", "35"}}, {"debug", {"DBG", "33"}}, {"info", {"INF", "32"}}, {"warn", {"WRN", "31"}},
      {"error", {"ERR", "1;31"}}, {"fatal", {"FTL", "1;31"}}, {"panic", {"PNC", "1;31"}}};
  // Stays for lines without a known level, such as those from Stdlib.
  std::string levelText = "???";
  std::string_view levelColour = "0";
  for (const auto& [name, look] : kLevels)
    if (name == level) {
      levelText = look.first;
      levelColour = look.second;
    }

  std::string out;
  if (event.contains("time")) out += paint("90", text(event["time"])) + " ";
  out += paint(levelColour, levelText);
  if (event.contains("caller")) out += " " + paint("1", text(event["caller"])) + paint("36", " >");
  if (event.contains("message")) out += " " + text(event["message"]);
  for (const auto& [key, value] : event.items()) {
    if (key == "level" || key == "time" || key == "caller" || key == "message") continue;
    std::string rendered = text(value);
    // Quoting keeps neighbouring pairs apart: the text a b is printed as "a b", and an empty text
    // as "".
    if (rendered.find_first_of(" \t\"=") != std::string::npos || rendered.empty()) rendered = value.dump();
    out += " " + paint(key == "error" ? "31" : "36", key + "=") + paint(key == "error" ? "1;31" : "0", rendered);
  }
  out.push_back('\n');
  return out;
}

void emit(std::string& line) {
  auto& s = setup();
  if (s.format == LogFormat::Console) line = toConsole(line, s.colour);
  // One call per event, so concurrent lines never interleave.
  if (s.writer)
    s.writer(line);
  else
    writeStderr(line);
}

// The leading comma is unconditional; write() removes the first one of the line. With `json` set
// the value is copied unescaped, so the caller must pass valid JSON.
void appendField(std::string& out, std::string_view key, std::string_view value, bool json) {
  out.push_back(',');
  AppendJsonString(out, key);
  out.push_back(':');
  if (json)
    out.append(value);
  else
    AppendJsonString(out, value);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) { AppendJsonText(out, s); }

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    // "[" alone has length 1, so a greater length means an item is already in.
    if (out.size() > 1) out.push_back(',');
    AppendJsonString(out, item);
  }
  out.push_back(']');
  return out;
}

std::chrono::system_clock::time_point UtcNow() { return std::chrono::system_clock::now(); }

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Nanosecond system_clock spans years 1677 to 2262, so the year always has four digits.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto ms = duration_cast<milliseconds>(t - day).count();  // non-negative after floor
  // At 3723004 ms into the day this is 3723, which prints as 01:02:03, and the milliseconds print
  // as 004.
  const auto secOfDay = static_cast<unsigned>(ms / 1000);
  const int y = static_cast<int>(ymd.year());
  char b[24] = {
      static_cast<char>('0' + y / 1000 % 10), static_cast<char>('0' + y / 100 % 10),
      static_cast<char>('0' + y / 10 % 10), static_cast<char>('0' + y % 10), '-', 0, 0, '-', 0, 0,
      'T', 0, 0, ':', 0, 0, ':', 0, 0, '.', 0, 0, 0, 'Z'};
  // Writes exactly two digits, so v must be below 100.
  auto put2 = [&](int at, unsigned v) {
    b[at] = static_cast<char>('0' + v / 10);
    b[at + 1] = static_cast<char>('0' + v % 10);
  };
  put2(5, static_cast<unsigned>(ymd.month()));
  put2(8, static_cast<unsigned>(ymd.day()));
  put2(11, secOfDay / 3600);
  put2(14, secOfDay / 60 % 60);
  put2(17, secOfDay % 60);
  const auto milli = static_cast<unsigned>(ms % 1000);
  b[20] = static_cast<char>('0' + milli / 100);
  put2(21, milli % 100);
  // The array has no terminating zero, hence the explicit length of 24.
  out.append(b, sizeof b);
}

std::optional<Level> ParseLevel(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},   {"warn", Level::Warn},
      {"error", Level::Error}, {"fatal", Level::Fatal}, {"panic", Level::Panic}, {"disabled", Level::Disabled}};
  for (const auto& [name, level] : kNames)
    if (name == lower) return level;
  int number = 0;
  // The whole text must be a number: "3x" is refused because parsing stops before the end.
  auto [end, ec] = std::from_chars(lower.data(), lower.data() + lower.size(), number);
  if (ec != std::errc() || end != lower.data() + lower.size()) return std::nullopt;
  if (number < -128 || number > 127 || number == static_cast<int>(Level::NoLevel)) return std::nullopt;
  return static_cast<Level>(number);
}

base::Result<LogFormat> ParseLogFormat(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kSpace);
  std::string lower;
  // Blank text leaves `lower` empty, which matches no format and ends in the error below.
  if (first != std::string_view::npos) lower = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "json") return LogFormat::Json;
  if (lower == "console") return LogFormat::Console;
  std::string err = "unknown log format ";
  // The message shows the text as given, before trimming. Invalid UTF-8 is replaced, because dump
  // would otherwise throw on it.
  nlohmann::json quoted = std::string(text);
  // %q quoting: Go's quoting agrees with JSON for printable text.
  err += quoted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  err += R"(, expected "json" or "console")";
  return base::fail(std::move(err));
}

void InitLog(Level minimum, LogFormat format, Writer writer, std::string_view stream, std::string_view version) {
  auto& s = setup();
  s.format = format;
  s.writer = std::move(writer);
  // Colour only for a person reading standard error.
  const char* noColour = std::getenv("NO_COLOR");
  // Must come after the move into s.writer, since it tests whether a writer is installed. NO_COLOR
  // counts only when it is set and not empty.
  s.colour = format == LogFormat::Console && !s.writer && ::isatty(STDERR_FILENO) && !(noColour && *noColour);
  // Cleared first, or a second call would repeat the fields.
  s.fixedFields.clear();
  if (!stream.empty()) appendField(s.fixedFields, "stream", stream, false);
  if (!version.empty()) appendField(s.fixedFields, "version", version, false);
  // Relaxed order is enough for a number that stands alone; it does not publish the rest of the
  // setup to other threads.
  gMinimum.store(static_cast<int>(minimum), std::memory_order_relaxed);
}

Level MinimumLevel() { return static_cast<Level>(gMinimum.load(std::memory_order_relaxed)); }

Logger::Logger(std::string_view component, bool withCaller) : withCaller_(withCaller) {
  context_.reserve(kContextReserve);
  if (!component.empty()) appendField(context_, "component", component, false);
}

// This logger stays unchanged. A key added twice appears twice in the line, as nothing looks for
// duplicates.
Logger Logger::With(std::string_view key, std::string_view value) const {
  Logger copy = *this;
  appendField(copy.context_, key, value, false);
  return copy;
}

void Logger::write(Level level, std::string_view message, std::span<const Field> fields,
                   const SourceLocation& where) const {
  std::string line;
  line.reserve(200 + context_.size() + message.size());
  // Every field goes in with a leading comma; the first one loses it at the end.
  line.push_back('{');
  if (auto name = levelName(level); !name.empty()) {
    line += ",\"level\":\"";
    line += name;
    line.push_back('"');
  }
  line += setup().fixedFields;
  line += context_;
  for (const auto& f : fields) appendField(line, f.key, f.value, f.json);
  line += ",\"time\":\"";
  AppendTime(line, UtcNow());
  line.push_back('"');
  if (withCaller_) {
    line += ",\"caller\":\"";
    line += basename(where.file);
    line.push_back(':');
    line += std::to_string(where.line);
    line.push_back('"');
  }
  if (!message.empty()) {
    line += ",\"message\":";
    AppendJsonString(line, message);
  }
  // Index 1 holds the first comma whichever fields are present, because "time" is always written:
  // {,"time" becomes {"time".
  line.erase(1, 1);
  line += "}\n";
  emit(line);
}

Logger GetLog(std::string_view component) { return Logger(component, true); }

const Logger& processLog() {
  static const Logger logger{std::string_view(), false};
  return logger;
}

void Stdlib(std::string_view text) {
  // Tested before the trimming to spare that work. As NoLevel is 6, these lines pass unless the
  // minimum is 7 or above.
  if (static_cast<int>(Level::NoLevel) < static_cast<int>(MinimumLevel())) return;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  static const Logger stdlib{"stdlib", false};
  stdlib.log(Level::NoLevel, text);
}

}  // namespace velquor::log
