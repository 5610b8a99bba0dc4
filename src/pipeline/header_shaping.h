// Header shaping: what the upstream receives of the client's headers.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "config/model.h"
#include "http/header_map.h"
#include "http/url.h"

namespace velquor::pipeline {

// Removes headers whose stored name contains "_" or is reserved, then "Traceparent".
void sanitizeRequestHeaders(http::HeaderMap& headers);
// Applies a header rule: Custom mode filtering, authorization and cookie forwarding,
// Remove (never X-Forwarded-For), then Set.
void applyHeaderRule(http::HeaderMap& headers, const config::HeaderRule& rule);
// sanitizeRequestHeaders, then applyHeaderRule with `rule` (the default rule when null).
void shapeRequestHeaders(http::HeaderMap& headers, const config::HeaderRule* rule);

}  // namespace velquor::pipeline
