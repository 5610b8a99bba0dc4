/*
 * Turns the families gathered from a registry into the body of one scrape response.
 * renderExposition drives it: it gathers once, lets negotiateFormat pick an encoder from the
 * Accept header, then swaps the body for its gzip form when acceptsGzip allows it and compression
 * succeeds. Both negotiators read their header through forEachRange, and both encoders share the
 * append helpers, which add to the end of a caller's string. The encoders differ in family names,
 * bucket bound text, exemplars and the closing marker, so a change to a shared helper has to suit
 * both formats.
 */
#include "metrics/exposition.h"
#include "base/text.h"

#include <zlib.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "config/format.h"
#include "log/json_text.h"

namespace velquor::metrics {
namespace {

// One element of an Accept-style list: the media range and its parameters.
struct MediaRange {
  std::string_view type;
  std::string_view version;
  double quality = 1;
};

// Splits on commas, then on semicolons, and hands each named element to visit. "gzip;q=0.5, br"
// gives gzip with quality 0.5 and br with the default 1. Parameters other than q and version are
// ignored.
template <class Visit>
void forEachRange(std::string_view list, Visit visit) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // Without a comma the rest becomes empty, which ends the loop after this element.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    MediaRange range;
    auto semi = item.find(';');
    range.type = base::trimUnicodeSpace(item.substr(0, semi));
    while (semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      std::string_view param = base::trimUnicodeSpace(item.substr(0, semi));
      auto eq = param.find('=');
      // item and semi have already moved on, so skipping a bare parameter cannot stall the loop.
      if (eq == std::string_view::npos) continue;
      std::string_view name = base::trimUnicodeSpace(param.substr(0, eq)), value = base::trimUnicodeSpace(param.substr(eq + 1));
      if (base::asciiIEquals(name, "q")) {
        double q = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
        // A q that does not parse counts as 0, so the element is treated as refused instead of
        // fully accepted.
        range.quality = ec == std::errc() ? q : 0;
      } else if (base::asciiIEquals(name, "version")) {
        range.version = value;
      }
    }
    // Empty elements, as between the commas of "a,,b", are dropped here.
    if (!range.type.empty()) visit(range);
  }
}

// Shortest text that reads back as the same double; +Inf, -Inf and NaN as the formats spell
// them.
void appendDouble(std::string& out, double v) {
  // NaN and the infinities are handled apart because std::to_chars would spell them "nan" and
  // "inf".
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the conversion cannot run out of room and ec needs no test.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  }
}

// Counts go through the integer conversion, so they stay exact above 2^53, where a double would
// round. The longest value has 20 digits.
void appendUnsigned(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Valid UTF-8 as it is; every byte of an invalid sequence becomes U+FFFD, so that the page
// stays parseable whatever a label value holds.
template <class Escape>
void appendUtf8(std::string& out, std::string_view s, Escape escape) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = log::utf8SequenceLength(s.substr(i));
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Resuming one byte later means two stray bytes give two replacement characters, and a valid
      // sequence right after them is still found.
      ++i;
      continue;
    }
    // The characters that need escaping are all ASCII, so longer sequences are copied without
    // consulting escape.
    if (len == 1) escape(out, s[i]);
    else out.append(s.substr(i, len));
    i += len;
  }
}

// A raw quote would end the value early and a raw line feed would end the sample's line.
void appendLabelValue(std::string& out, std::string_view value) {
  appendUtf8(out, value, [](std::string& o, char ch) {
    if (ch == '\\') o += "\\\\";
    else if (ch == '"') o += "\\\"";
    else if (ch == '\n') o += "\\n";
    else o.push_back(ch);
  });
}

// The text format escapes backslash and line feed in help texts; OpenMetrics the quote too.
void appendHelp(std::string& out, std::string_view help, bool openMetrics) {
  appendUtf8(out, help, [openMetrics](std::string& o, char ch) {
    if (ch == '\\') o += "\\\\";
    else if (ch == '\n') o += "\\n";
    else if (ch == '"' && openMetrics) o += "\\\"";
    else o.push_back(ch);
  });
}

// {a="1",b="2"} with an optional extra label (le) last; nothing for no labels.
void appendLabels(std::string& out, const Labels& labels, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  if (labels.empty() && extraName.empty()) return;
  out.push_back('{');
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out.push_back(',');
    first = false;
    out += l.name;
    out += "=\"";
    appendLabelValue(out, l.value);
    out.push_back('"');
  }
  if (!extraName.empty()) {
    if (!first) out.push_back(',');
    out += extraName;
    out += "=\"";
    // The extra value is written unescaped. Its one source is appendHistogram, which passes bucket
    // bounds, and those hold no character that needs escaping.
    out += extraValue;
    out.push_back('"');
  }
  out.push_back('}');
}

// With openMetrics set, 1 becomes "1.0", while 0.001 and 1e+07 already hold a point or an exponent
// and stay as they are.
std::string boundText(double bound, bool openMetrics) {
  std::string text;
  appendDouble(text, bound);
  // OpenMetrics writes bucket bounds as floats ("1.0", not "1").
  if (openMetrics && std::isfinite(bound) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// Gives, for example, # {velquor_request_id="abc"} 0.25 1700000000.123 after the sample's value.
// appendLabels writes nothing for an empty set, so the braces the syntax requires are added here.
void appendExemplar(std::string& out, const Exemplar& e) {
  out += " # ";
  appendLabels(out, e.labels);
  if (e.labels.empty()) out += "{}";
  out.push_back(' ');
  appendDouble(out, e.value);
  out.push_back(' ');
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", e.timestampSeconds);
  out += buf;
}

std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Histogram: return "histogram";
  }
  return "untyped";
}

// Writes one line per bucket, then the count and the sum. The bucket counts are printed as stored,
// without adding them up, so the sample must already hold the cumulative counts that le stands
// for.
void appendHistogram(std::string& out, std::string_view name, const Family& f, const Sample& s, bool openMetrics) {
  const std::string bucketName = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < s.buckets.size(); ++i) {
    // The bucket past the last bound is the +Inf one: with bounds 1 and 5, index 2.
    const bool inf = i >= f.bounds.size();
    out += bucketName;
    appendLabels(out, s.labels, "le", inf ? std::string("+Inf") : boundText(f.bounds[i], openMetrics));
    out.push_back(' ');
    appendUnsigned(out, s.buckets[i]);
    if (openMetrics && i < s.bucketExemplars.size() && s.bucketExemplars[i]) appendExemplar(out, *s.bucketExemplars[i]);
    out.push_back('\n');
  }
  // OpenMetrics reads count, then sum; the text format writes sum first, as Prometheus does.
  std::string count, sum;
  appendUnsigned(count, s.count);
  appendDouble(sum, s.sum);
  // The array holds views into count and sum, so both strings must be filled before this line and
  // left alone after it.
  const std::pair<std::string_view, std::string_view> lines[2] = {{"_count", count}, {"_sum", sum}};
  for (int k = 0; k < 2; ++k) {
    const auto& [suffix, value] = lines[openMetrics ? k : 1 - k];
    out += name;
    out += suffix;
    appendLabels(out, s.labels);
    out.push_back(' ');
    out += value;
    out.push_back('\n');
  }
}

}  // namespace

ExpositionFormat negotiateFormat(std::string_view accept) {
  double openMetrics = 0, text = 0;
  forEachRange(accept, [&](const MediaRange& r) {
    if (base::asciiIEquals(r.type, "application/openmetrics-text")) {
      if (r.version.empty() || r.version == "1.0.0" || r.version == "0.0.1") openMetrics = std::max(openMetrics, r.quality);
    } else if (base::asciiIEquals(r.type, "text/plain") || base::asciiIEquals(r.type, "*/*") || base::asciiIEquals(r.type, "text/*")) {
      text = std::max(text, r.quality);
    }
  });
  return openMetrics > 0 && openMetrics >= text ? ExpositionFormat::OpenMetrics : ExpositionFormat::Text;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  bool gzip = false;
  forEachRange(acceptEncoding, [&](const MediaRange& r) {
    if ((base::asciiIEquals(r.type, "gzip") || r.type == "*") && r.quality > 0) gzip = true;
  });
  return gzip;
}

void encodeText(const std::vector<Family>& families, std::string& out) {
  for (const auto& f : families) {
    // A family without samples is left out whole, so no HELP or TYPE line stands alone.
    if (f.samples.empty()) continue;
    out += "# HELP ";
    out += f.name;
    out.push_back(' ');
    appendHelp(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out.push_back(' ');
    out += typeName(f.type);
    out.push_back('\n');
    for (const auto& s : f.samples) {
      if (f.type == MetricType::Histogram) {
        appendHistogram(out, f.name, f, s, false);
        continue;
      }
      out += f.name;
      appendLabels(out, s.labels);
      out.push_back(' ');
      appendDouble(out, s.value);
      out.push_back('\n');
    }
  }
}

void encodeOpenMetrics(const std::vector<Family>& families, std::string& out) {
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    // A counter's family name has no "_total"; its samples do.
    std::string_view name = f.name;
    // gw_requests_total is announced as gw_requests, and its samples get the six-character suffix
    // back below.
    if (f.type == MetricType::Counter && name.ends_with("_total")) name.remove_suffix(6);
    out += "# TYPE ";
    out += name;
    out.push_back(' ');
    out += typeName(f.type);
    out += "\n# HELP ";
    out += name;
    out.push_back(' ');
    appendHelp(out, f.help, true);
    out.push_back('\n');
    for (const auto& s : f.samples) {
      if (f.type == MetricType::Histogram) {
        appendHistogram(out, name, f, s, true);
        continue;
      }
      out += name;
      if (f.type == MetricType::Counter) out += "_total";
      appendLabels(out, s.labels);
      out.push_back(' ');
      appendDouble(out, s.value);
      if (f.type == MetricType::Counter && s.exemplar) appendExemplar(out, *s.exemplar);
      out.push_back('\n');
    }
  }
  // OpenMetrics requires this last line, and nothing may follow it. It is written even when there
  // are no families.
  out += "# EOF\n";
}

// Returns an empty string on failure. That cannot be mistaken for a result, since even empty input
// compresses to a gzip header and trailer.
std::string gzipCompress(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  // deflateBound depends on the settings given to deflateInit2, so it is asked afterwards. With
  // that much room a single deflate call can finish the stream.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case; total_out has to be read before deflateEnd releases
  // the stream's state.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

ExpositionPage renderExposition(const Registry& registry, std::string_view accept, std::string_view acceptEncoding) {
  ExpositionPage page;
  const auto families = registry.gather();
  if (negotiateFormat(accept) == ExpositionFormat::OpenMetrics) {
    page.contentType = kOpenMetricsContentType;
    encodeOpenMetrics(families, page.body);
  } else {
    page.contentType = kTextContentType;
    encodeText(families, page.body);
  }
  if (acceptsGzip(acceptEncoding)) {
    // If compression fails, the plain body goes out with no content encoding, which is still a
    // valid answer.
    if (auto compressed = gzipCompress(page.body); !compressed.empty()) {
      page.body = std::move(compressed);
      page.contentEncoding = "gzip";
    }
  }
  return page;
}

}  // namespace velquor::metrics
