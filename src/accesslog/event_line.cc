#include "accesslog/event_line.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "config/format.h"
#include "log/json_text.h"
#include "log/log.h"

namespace velquor::accesslog {
namespace {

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
  // A latency in milliseconds made from whole nanoseconds, the usual value, is a decimal of
  // at most 15 digits with six after the point. Such a decimal is the shortest text that
  // reads back as its double (doubles keep 15 digits apart), so it is printed from the
  // integer, without the general shortest-form search.
  if (!std::signbit(v) && v < 1e9) {
    const auto ns = static_cast<std::int64_t>(std::llround(v * 1e6));
    if (static_cast<double>(ns) / 1e6 == v) {
      appendInt(out, ns / 1'000'000);
      if (int fraction = static_cast<int>(ns % 1'000'000); fraction != 0) {
        char digits[7] = {'.', '0', '0', '0', '0', '0', '0'};
        for (int i = 6; i >= 1; --i, fraction /= 10) digits[i] = static_cast<char>('0' + fraction % 10);
        std::size_t len = 7;
        while (digits[len - 1] == '0') --len;
        out.append(digits, len);
      }
      return;
    }
  }
  // Never in exponent form, whatever the magnitude.
  config::AppendShortestNumber(out, v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 2);
}

void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point t) { log::AppendTime(out, t); }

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
  // Only requests that reached an endpoint carry it.
  if (!e.UpstreamEndpoint.empty()) stringField(out, R"(,"upstream_endpoint":)", e.UpstreamEndpoint);
  // Only requests of routes that retry, when a retry was made or refused.
  if (e.UpstreamAttempts > 0) intField(out, R"(,"upstream_attempts":)", e.UpstreamAttempts);
  if (!e.RetrySkipped.empty()) stringField(out, R"(,"retry_skipped":)", e.RetrySkipped);
  out += "}\n";
}

}  // namespace velquor::accesslog
