/*
 * Checks how metric families become a scrape page, from encoding through content negotiation to
 * compression. One set of hand-built families goes through both the text and the OpenMetrics
 * encoder, and the output is compared byte for byte, so a change in order, escaping or number
 * format fails a test. Negotiation is tested apart from encoding, on bare header strings. The last
 * test joins the steps: a live registry is rendered twice, once with empty headers and once asking
 * for OpenMetrics and gzip, and the zipped body is inflated again with zlib.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace velquor::metrics {
namespace {

// A counter with awkward label values, a gauge and a histogram with an exemplar.
std::vector<Family> sampleFamilies() {
  // The quotes, the newline and the backslash in the help text are there because the formats
  // differ: both escape the newline and the backslash, but only OpenMetrics escapes the quotes.
  Family counter{"req_total", "Total \"requests\".\nSecond line \\.", MetricType::Counter, {}, {}};
  Sample a;
  a.labels = {{"route", "a\"b\\c\nd"}, {"code", "200"}};
  a.value = 3;
  Sample bad;
  // The explicit length of 5 covers x, 0xFF, y, 0xC3 and 0x28. 0xFF can't occur in UTF-8, and 0xC3
  // needs a continuation byte that 0x28 is not. Each of the two bad bytes becomes U+FFFD (EF BF
  // BD), while 0x28 survives as the "(" it is in ASCII.
  bad.labels = {{"route", std::string("x\xff" "y\xc3\x28", 5)}, {"code", "500"}};
  bad.value = 1;
  counter.samples = {a, bad};

  Family gauge{"temp", "A gauge.", MetricType::Gauge, {}, {}};
  Sample g;
  g.value = -0.5;
  gauge.samples = {g};

  Family hist{"lat_seconds", "Latency.", MetricType::Histogram, {0.5, 1}, {}};
  Sample h;
  h.labels = {{"route", "r"}};
  // Buckets are cumulative and number one more than the bounds: 1 up to 0.5, 3 up to 1, and 4 for
  // +Inf, which has to equal count.
  h.buckets = {1, 3, 4};
  h.count = 4;
  h.sum = 2.25;
  // Exemplars run parallel to buckets, so index 1 belongs to le=1; its value 0.75 lies between 0.5
  // and 1.
  h.bucketExemplars.resize(3);
  h.bucketExemplars[1] = Exemplar{{{"velquor_request_id", "abc"}}, 0.75, 1700000000.5};
  hist.samples = {h};

  // With no samples, this family must leave no trace in either output, not even its HELP and TYPE
  // lines.
  Family empty{"unused_total", "Nothing yet.", MetricType::Counter, {}, {}};
  return {counter, gauge, hist, empty};
}

TEST(Exposition, TextFormat) {
  std::string out;
  encodeText(sampleFamilies(), out);
  // The text format has no place for exemplars, so the one on the second bucket is dropped here.
  EXPECT_EQ(out,
            "# HELP req_total Total \"requests\".\\nSecond line \\\\.\n"
            "# TYPE req_total counter\n"
            "req_total{route=\"a\\\"b\\\\c\\nd\",code=\"200\"} 3\n"
            "req_total{route=\"x\xEF\xBF\xBDy\xEF\xBF\xBD(\",code=\"500\"} 1\n"
            "# HELP temp A gauge.\n"
            "# TYPE temp gauge\n"
            "temp -0.5\n"
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{route=\"r\",le=\"0.5\"} 1\n"
            "lat_seconds_bucket{route=\"r\",le=\"1\"} 3\n"
            "lat_seconds_bucket{route=\"r\",le=\"+Inf\"} 4\n"
            "lat_seconds_sum{route=\"r\"} 2.25\n"
            "lat_seconds_count{route=\"r\"} 4\n");
}

TEST(Exposition, OpenMetricsFormat) {
  std::string out;
  encodeOpenMetrics(sampleFamilies(), out);
  // Differences from the text format: TYPE precedes HELP, the counter's metadata loses the _total
  // suffix while its samples keep it, the bound 1 is written 1.0, count precedes sum, and the page
  // ends with # EOF.
  EXPECT_EQ(out,
            "# TYPE req counter\n"
            "# HELP req Total \\\"requests\\\".\\nSecond line \\\\.\n"
            "req_total{route=\"a\\\"b\\\\c\\nd\",code=\"200\"} 3\n"
            "req_total{route=\"x\xEF\xBF\xBDy\xEF\xBF\xBD(\",code=\"500\"} 1\n"
            "# TYPE temp gauge\n"
            "# HELP temp A gauge.\n"
            "temp -0.5\n"
            "# TYPE lat_seconds histogram\n"
            "# HELP lat_seconds Latency.\n"
            "lat_seconds_bucket{route=\"r\",le=\"0.5\"} 1\n"
            "lat_seconds_bucket{route=\"r\",le=\"1.0\"} 3 # {velquor_request_id=\"abc\"} 0.75 1700000000.500\n"
            "lat_seconds_bucket{route=\"r\",le=\"+Inf\"} 4\n"
            "lat_seconds_count{route=\"r\"} 4\n"
            "lat_seconds_sum{route=\"r\"} 2.25\n"
            "# EOF\n");
}

TEST(Exposition, NegotiatesTheFormatLikePrometheusAsks) {
  struct Case {
    const char* accept;
    ExpositionFormat want;
  };
  // The higher q wins and a missing q counts as 1: in the first case OpenMetrics 1.0.0 beats text
  // at 0.5. A q of 0 rules a format out, and an unknown version, an empty header or mere
  // punctuation falls back to text.
  const Case cases[] = {
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       ExpositionFormat::OpenMetrics},
      {"application/openmetrics-text", ExpositionFormat::OpenMetrics},
      {"text/plain;version=0.0.4;q=0.9, application/openmetrics-text; q=0.5", ExpositionFormat::Text},
      {"application/openmetrics-text;q=0", ExpositionFormat::Text},
      {"application/openmetrics-text;version=9.9.9", ExpositionFormat::Text},
      {"text/plain", ExpositionFormat::Text},
      {"", ExpositionFormat::Text},
      {";;,,=", ExpositionFormat::Text},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiateFormat(c.accept), c.want) << c.accept;
  EXPECT_TRUE(acceptsGzip("gzip"));
  EXPECT_TRUE(acceptsGzip("deflate, gzip;q=0.5"));
  EXPECT_FALSE(acceptsGzip("gzip;q=0"));
  EXPECT_FALSE(acceptsGzip("identity"));
  EXPECT_FALSE(acceptsGzip(""));
}

TEST(Exposition, RenderedPageCompressesWhenAsked) {
  Registry registry;
  auto c = std::make_shared<CounterVec>(MetricOptions{"hits_total", "Hits.", {}}, std::vector<std::string>{});
  ASSERT_TRUE(registry.registerCollector(c));
  c->single().add(7);

  auto plain = renderExposition(registry, "", "");
  EXPECT_EQ(plain.contentType, kTextContentType);
  EXPECT_EQ(plain.contentEncoding, "");
  EXPECT_EQ(plain.body, "# HELP hits_total Hits.\n# TYPE hits_total counter\nhits_total 7\n");

  auto zipped = renderExposition(registry, "application/openmetrics-text", "gzip");
  EXPECT_EQ(zipped.contentType, kOpenMetricsContentType);
  ASSERT_EQ(zipped.contentEncoding, "gzip");
  // Larger than the expected page, so one inflate call with Z_FINISH can reach the end of the
  // stream.
  std::string inflated(4096, '\0');
  z_stream zs{};
  // 15 is zlib's largest window; adding 16 makes it accept a gzip wrapper only, so a bare zlib
  // stream would fail.
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(zipped.body.data());
  zs.avail_in = static_cast<uInt>(zipped.body.size());
  zs.next_out = reinterpret_cast<Bytef*>(inflated.data());
  zs.avail_out = static_cast<uInt>(inflated.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts off the zero padding, which would otherwise break the comparison.
  inflated.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(inflated, "# TYPE hits counter\n# HELP hits Hits.\nhits_total 7\n# EOF\n");
}

}  // namespace
}  // namespace velquor::metrics
