// Header shaping: what the upstream receives of the client's headers, and what the client
// receives of the upstream's.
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

// The traceparent to send upstream: the incoming trace id and flags with a new parent id
// when the incoming value is valid, otherwise an entirely new one.
inline constexpr std::size_t kTraceparentSize = 55;
void writeTraceparent(std::string_view incoming, char (&out)[kTraceparentSize]);
std::string buildTraceparent(std::string_view incoming);
// `n` bytes from the secure random source as 2n lower-case hexadecimal characters.
void fillRandomHex(char* out, std::size_t n);
std::string randomHex(std::size_t n);

// Maps an upstream path into the public URL space.
using PathMapper = std::function<std::string(std::string_view)>;

// The rewritten Location value, or an empty string when it stays as it is.
std::string rewriteLocation(std::string_view location, const http::Url& target, std::string_view publicScheme,
                            std::string_view publicHost, const PathMapper& toPublic);
// The rewritten Set-Cookie value, or an empty string when it stays as it is (then the
// upstream's text passes byte for byte).
std::string rewriteSetCookie(std::string_view cookie, const http::Url& target, const PathMapper& toPublic);

}  // namespace velquor::pipeline
