#include "accesslog/event_line.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "config/format.h"
#include "log/json_text.h"

namespace velquor::accesslog {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// k is the whole ,"key": prefix, so each field costs one append before its value.
void stringField(std::string& out, std::string_view k, std::string_view v) {
  out.append(k);
  AppendJsonText(out, v);
}

void intField(std::string& out, std::string_view k, int64_t v) {
  out.append(k);
  appendInt(out, v);
}

void floatField(std::string& out, std::string_view k, double v) {
  out.append(k);
  AppendPlainFloat(out, v);
}

}  // namespace

void AppendJsonText(std::string& out, std::string_view s) { log::AppendJsonText(out, s); }

void AppendPlainFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += '0';
    return;
  }
  // Never in exponent form, whatever the magnitude.
  config::AppendShortestNumber(out, v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 2);
}

void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Nanosecond system_clock spans years 1677 to 2262, so the year always has four digits.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto ms = duration_cast<milliseconds>(t - day).count();  // non-negative after floor
  const auto secOfDay = static_cast<unsigned>(ms / 1000);
  const int y = static_cast<int>(ymd.year());
  char b[24] = {
      static_cast<char>('0' + y / 1000 % 10), static_cast<char>('0' + y / 100 % 10),
      static_cast<char>('0' + y / 10 % 10), static_cast<char>('0' + y % 10), '-', 0, 0, '-', 0, 0,
      'T', 0, 0, ':', 0, 0, ':', 0, 0, '.', 0, 0, 0, 'Z'};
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
  out.append(b, sizeof b);
}

void AppendEventLine(std::string& out, const RequestEvent& e) {
  out += R"({"stream":"access","ts":")";
  AppendTimestamp(out, e.Timestamp);
  out += '"';
  stringField(out, R"(,"request_path":)", e.RequestPath);
  stringField(out, R"(,"request_method":)", e.RequestMethod);
  intField(out, R"(,"response_status":)", e.ResponseStatus);
  stringField(out, R"(,"error_reason":)", e.ErrorReason);
  stringField(out, R"(,"caller_ip":)", e.CallerIP);
  stringField(out, R"(,"caller_id":)", e.CallerID);
  stringField(out, R"(,"request_id":)", e.RequestID);
  stringField(out, R"(,"velquor_request_id":)", e.VelquorRequestID);
  stringField(out, R"(,"auth_method":)", e.AuthMethod);
  intField(out, R"(,"request_size_bytes":)", e.RequestSizeBytes);
  intField(out, R"(,"response_size_bytes":)", e.ResponseSizeBytes);
  stringField(out, R"(,"upstream_service":)", e.UpstreamService);
  floatField(out, R"(,"upstream_latency_ms":)", e.UpstreamLatencyMs);
  floatField(out, R"(,"latency_ms":)", e.LatencyMs);
  stringField(out, R"(,"user_agent":)", e.UserAgent);
  stringField(out, R"(,"path_pattern":)", e.PathPattern);
  stringField(out, R"(,"route_matched":)", e.RouteMatched);
  stringField(out, R"(,"gateway_version":)", e.GatewayVersion);
  out += "}\n";
}

}  // namespace velquor::accesslog
