/*
 * Pins down the exact bytes of an access log line, first piece by piece (JSON strings, plain
 * decimal numbers, UTC timestamps) and then as a whole. Small wrappers give each appending
 * function an empty string and return what it wrote. Tables of exact expectations cover the edge
 * cases, while sweeps over many values compare with a second formatter or read the text back.
 */
#include "accesslog/event_line.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "config/format.h"
#include "log/json_text.h"

namespace velquor::accesslog {
namespace {

using namespace std::chrono;
using namespace std::string_view_literals;

// The two-argument form leaves <, > and & as they are; escaping them takes the extra flag used in
// the markup test.
std::string jsonText(std::string_view s) {
  std::string out;
  AppendJsonText(out, s);
  return out;
}

std::string plainFloat(double v) {
  std::string out;
  AppendPlainFloat(out, v);
  return out;
}

std::string timestamp(system_clock::time_point t) {
  std::string out;
  AppendTimestamp(out, t);
  return out;
}

// U+FFFD, the replacement character, in UTF-8. The tests expect one for each byte that is not part
// of a valid sequence.
constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

TEST(PlainFloat, MillisecondsFromNanosecondsReadAsTheShortestForm) {
  // Latencies come as whole nanoseconds over 1e6; their text is the shortest form that
  // reads back as the same double, as for any other value.
  auto shortest = [](double v) {
    std::string out;
    config::AppendShortestNumber(out, v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 2);
    return out;
  };
  // Chosen around the points where the text changes shape: 999999 ns is 0.999999, 1000000 is 1 and
  // 1000001 is 1.000001.
  std::vector<std::int64_t> nanos = {0, 1, 9, 10, 999, 1000, 123456, 999999, 1000000, 1000001, 1234567, 12345678901,
                                     999999999999999, 100000000000000};
  // The fixed start value gives the same sequence on each run. It must not be zero, which xorshift
  // maps to itself.
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {  // xorshift: spread over every magnitude
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The modulus runs from 2 (i = 0) to 2^50 (i = 49) and starts over, so short latencies are
    // tried as often as long ones; a plain remainder by one large number would give almost only
    // large values.
    nanos.push_back(static_cast<std::int64_t>(x % (1ull << (1 + i % 50))));
  }
  for (std::int64_t ns : nanos) {
    // All these counts are below 2^53, so the conversion to double is exact and only the division
    // rounds.
    const double ms = static_cast<double>(ns) / 1e6;
    EXPECT_EQ(plainFloat(ms), shortest(ms)) << ns;
    EXPECT_EQ(std::stod(plainFloat(ms)), ms) << ns;
  }
  // Values that are not whole nanoseconds over 1e6 must come out in the same shortest form.
  for (double other : {0.1, 1.0 / 3, 2.5e-7, 1e9, 123456789012.5, 1e300})
    EXPECT_EQ(plainFloat(other), shortest(other)) << other;
}

TEST(JsonText, EscapesAtEveryPositionOfALongerText) {
  // Plain runs are copied several bytes at a time: a byte that needs escaping is caught
  // wherever it falls in such a run.
  const std::string r(kFFFD);
  // The second half holds bytes that must pass unchanged, among them the neighbours of the escaped
  // range: 0x1f is escaped, the space after it is not, and neither is 0x7f.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", R"(\")"}, {"\\", R"(\\)"}, {"\n", R"(\n)"}, {"\x01", R"(\u0001)"}, {"\x1f", R"(\u001f)"},
      {"\xff", r},    {"\xC3\xA9", "\xC3\xA9"}, {"\x7f", "\x7f"},       {" ", " "},           {"<", "<"}};
  for (const auto& [raw, escaped] : specials) {
    // The text always has 20 plain bytes besides the special one, which moves from the very start
    // (0) to the very end (20).
    for (std::size_t at = 0; at <= 20; ++at) {
      // Different letters on either side make a run that is copied twice or from the wrong place
      // visible.
      const std::string before(at, 'a'), after(20 - at, 'b');
      EXPECT_EQ(jsonText(before + raw + after), "\"" + before + escaped + after + "\"") << at << " " << escaped;
    }
  }
}

TEST(JsonText, HtmlSafeTextEscapesMarkupAtEveryPosition) {
  for (std::size_t at = 0; at <= 20; ++at) {
    const std::string before(at, 'a'), after(20 - at, 'b');
    for (const auto& [raw, escaped] : {std::pair<std::string, std::string>{"<", R"(\u003c)"}, {">", R"(\u003e)"},
                                       {"&", R"(\u0026)"}}) {
      std::string out;
      log::AppendJsonText(out, before + raw + after, /*htmlSafe=*/true);
      EXPECT_EQ(out, "\"" + before + escaped + after + "\"") << at;
    }
  }
}

TEST(JsonText, EscapesExactly) {
  const std::string r(kFFFD);
  struct Case {
    std::string_view in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\t\n\r", R"("\t\n\r")"},
      {"\x08\x0c\x01\x1f\x00"sv, R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"<a href='/x'>&amp;\x7f", "\"<a href='/x'>&amp;\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours stay raw
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"a\xFF" "b", "\"a" + r + "b\""},
      {"\x80", "\"" + r + "\""},
      {"\xE2\x82x", "\"" + r + r + "x\""},                 // truncated: one replacement per byte
      {"\xC0\xAF", "\"" + r + r + "\""},                  // overlong '/'
      {"\xC1\xBF", "\"" + r + r + "\""},                  // overlong DEL
      {"\xE0\x80\xAF", "\"" + r + r + r + "\""},          // overlong 3-byte
      {"\xF0\x80\x80\xAF", "\"" + r + r + r + r + "\""},  // overlong 4-byte
      {"\xED\xA0\x80", "\"" + r + r + r + "\""},          // high surrogate
      {"\xED\x9F\xBF", "\"\xED\x9F\xBF\""},              // U+D7FF, last before surrogates
      {"\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},  // above U+10FFFF
      {"\xF5\x80\x80\x80", "\"" + r + r + r + r + "\""},
      {"ok\xF0\x9F\x98", "\"ok" + r + r + r + "\""},      // cut at the end
      {"\xE2\x80\"\n", "\"" + r + r + "\\\"\\n\""},        // escapes right after a bad prefix
  };
  for (const auto& c : cases) {
    // The input may hold invalid or unprintable bytes, so a failure shows it in escaped form.
    EXPECT_EQ(jsonText(c.in), c.want) << testing::PrintToString(std::string(c.in));
  }
}

TEST(PlainFloat, ShortestDigitsWithoutExponent) {
  struct Case {
    double in;
    std::string want;
  };
  // 9007199254740993 is 2^53 + 1, which no double can hold, so the literal itself already rounds
  // to the even neighbour ending in 992. The smallest subnormal needs 323 zeros after the point,
  // and DBL_MAX has 17 + 292 = 309 digits. JSON has no token for NaN or the infinities, so they
  // are written as 0, while negative zero keeps its sign.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.5, "0.5"},
      {12.5, "12.5"},
      {0.042, "0.042"},
      {1500, "1500"},
      {123.456, "123.456"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},  // shortest digits, not the exact binary value
      {1e-7, "0.0000001"},
      {-1.5e-5, "-0.000015"},
      {9007199254740993.0, "9007199254740992"},
      {0.001, "0.001"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {DBL_MAX, "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
      {-std::numeric_limits<double>::infinity(), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainFloat(c.in), c.want) << c.in;
}

TEST(PlainFloat, RandomBitsReadBack) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns spread evenly over the exponents, so tiny and huge values turn up as
    // often as ordinary ones. The fixed seed makes a failure repeatable.
    const double v = std::bit_cast<double>(rng());
    // NaN and the infinities are printed as 0 and could not read back as themselves.
    if (!std::isfinite(v)) continue;
    const std::string s = plainFloat(v);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    // strtod still returns a subnormal result, where std::stod may throw out_of_range for it.
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

TEST(Timestamp, UtcWithTruncatedMilliseconds) {
  struct Case {
    system_clock::time_point in;
    std::string want;
  };
  const sys_days mar1 = 2026y / 3 / 1;
  // 40999 µs is 40.999 ms and must show as .040, and 999999999 ns must not carry into the next
  // second. One nanosecond before the epoch belongs to the last millisecond of 1969: cutting
  // toward zero instead of down would print the epoch. The ns literals convert implicitly only
  // where system_clock counts in nanoseconds.
  const Case cases[] = {
      {mar1 + 7h + 5min + 9s + 40999us, "2026-03-01T07:05:09.040Z"},
      {mar1 + 7h + 5min + 9s + 999999999ns, "2026-03-01T07:05:09.999Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59.999Z"},
      {sys_days{2000y / 2 / 29} + 23h + 59min + 59s + 100ms, "2000-02-29T23:59:59.100Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp(c.in), c.want);
}

TEST(EventLine, FullEventIsExactLine) {
  RequestEvent e;
  e.Timestamp = sys_days{2026y / 3 / 1} + 7h + 5min + 9s + 40999us;
  // Holds a line separator, which is escaped, and an invalid byte, which is replaced, so the
  // string rules are seen to apply to event fields too.
  e.RequestPath = "/api/users/\xE2\x80\xA8\xFF";
  e.RequestMethod = "GET";
  e.ResponseStatus = 502;
  e.ErrorReason = "UPSTREAM ERROR";
  e.CallerIP = "203.0.113.7";
  e.CallerID = "user-42";
  e.RequestID = "req.1_a";
  e.VelquorRequestID = "0195509a-8e21-7c3d-8f00-1234567890ab";
  e.AuthMethod = "jwt";
  e.RequestSizeBytes = -1;
  // Larger than 32 bits can hold, to catch a narrowing on the way to the text.
  e.ResponseSizeBytes = 1234567890123;
  e.UpstreamService = "users";
  e.UpstreamLatencyMs = 0.5;
  e.LatencyMs = 1500;
  e.UserAgent = "curl \"x\"\\\t\x01";
  e.PathPattern = "/api/users/{id}";
  e.RouteMatched = "users-read";
  e.GatewayVersion = "v0.2.0-beta";

  std::string out = "prev\n";  // appends, never clears
  AppendEventLine(out, e);
  // Compared as one string, so the order of the keys, the missing spaces and the closing newline
  // are part of the expectation. The replacement character is spliced in from an ordinary literal,
  // because hex escapes mean nothing inside a raw one.
  EXPECT_EQ(out,
            "prev\n"
            R"({"stream":"access","ts":"2026-03-01T07:05:09.040Z",)"
            R"("request_path":"/api/users/\u2028)" "\xEF\xBF\xBD" R"(","request_method":"GET",)"
            R"("response_status":502,"error_reason":"UPSTREAM ERROR","caller_ip":"203.0.113.7",)"
            R"("caller_id":"user-42","request_id":"req.1_a",)"
            R"("velquor_request_id":"0195509a-8e21-7c3d-8f00-1234567890ab","auth_method":"jwt",)"
            R"("request_size_bytes":-1,"response_size_bytes":1234567890123,)"
            R"("upstream_service":"users","upstream_latency_ms":0.5,"latency_ms":1500,)"
            R"("user_agent":"curl \"x\"\\\t\u0001","path_pattern":"/api/users/{id}",)"
            R"("route_matched":"users-read","gateway_version":"v0.2.0-beta"})"
            "\n");
}

TEST(EventLine, ZeroEventKeepsEveryKey) {
  RequestEvent e;
  // A NaN must become 0 here as well, since a bare nan would make the whole line invalid JSON.
  e.UpstreamLatencyMs = std::numeric_limits<double>::quiet_NaN();
  std::string out;
  AppendEventLine(out, e);
  // Empty and zero fields are written out, not skipped, so a reader finds the same keys in the
  // same order as in a full event. The untouched time stamp comes out as the epoch.
  EXPECT_EQ(out,
            R"({"stream":"access","ts":"1970-01-01T00:00:00.000Z","request_path":"",)"
            R"("request_method":"","response_status":0,"error_reason":"","caller_ip":"",)"
            R"("caller_id":"","request_id":"","velquor_request_id":"","auth_method":"",)"
            R"("request_size_bytes":0,"response_size_bytes":0,"upstream_service":"",)"
            R"("upstream_latency_ms":0,"latency_ms":0,"user_agent":"","path_pattern":"",)"
            R"("route_matched":"","gateway_version":""})"
            "\n");
}

}  // namespace
}  // namespace velquor::accesslog
