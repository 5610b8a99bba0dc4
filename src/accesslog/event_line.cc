#include "accesslog/event_line.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "config/format.h"

namespace velquor::accesslog {
namespace {

// Bytes that end a run of verbatim copying: controls, '"', '\\' and every non-ASCII byte.
constexpr std::array<bool, 256> kStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 32; ++c) t[c] = true;
  for (int c = 128; c < 256; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting at p[0] (a byte >= 0x80), or 0 when it is not
// one: overlong forms, surrogates and code points above U+10FFFF are rejected.
size_t utf8Len(const unsigned char* p, size_t avail) {
  unsigned char c = p[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3 || !cont(p[2])) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4 || !cont(p[2]) || !cont(p[3])) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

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

void AppendJsonText(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out += '"';
  size_t run = 0;  // start of the pending verbatim run
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (!kStop[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8Len(p + i, n - i);
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(s.data() + run, i - run);
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        run = i;
      } else if (len != 0) {
        i += len;  // valid sequences stay in the run
      } else {
        out.append(s.data() + run, i - run);
        out += "\xEF\xBF\xBD";
        run = ++i;
      }
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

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
