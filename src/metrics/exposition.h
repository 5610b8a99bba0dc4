// The Prometheus exposition of a registry: the text format 0.0.4, or OpenMetrics 1.0 (with
// exemplars) when the scraper asks for it, gzip-compressed when it accepts that.
//
//   auto page = renderExposition(registry, request.header.get("Accept"),
//                                request.header.get("Accept-Encoding"));
//   // page.contentType, page.contentEncoding (empty or "gzip"), page.body
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.h"

namespace velquor::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType = "application/openmetrics-text; version=1.0.0; charset=utf-8";

enum class ExpositionFormat { Text, OpenMetrics };

// OpenMetrics when `accept` names "application/openmetrics-text" (version 1.0.0, 0.0.1 or
// none) with a non-zero quality that is not below the best text type's; text otherwise.
ExpositionFormat negotiateFormat(std::string_view accept);
// True when `acceptEncoding` allows gzip (a non-zero quality for "gzip" or "*").
bool acceptsGzip(std::string_view acceptEncoding);

void encodeText(const std::vector<Family>& families, std::string& out);
void encodeOpenMetrics(const std::vector<Family>& families, std::string& out);

struct ExpositionPage {
  std::string contentType;
  std::string contentEncoding;  // "gzip" or empty
  std::string body;
};

ExpositionPage renderExposition(const Registry& registry, std::string_view accept, std::string_view acceptEncoding);

// The gzip form of `data` (RFC 1952).
std::string gzipCompress(std::string_view data);

}  // namespace velquor::metrics
