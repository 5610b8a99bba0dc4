// What a compressing proxy decides from the heads alone: which encoding a client's
// Accept-Encoding takes, which media types are worth compressing, and how an answer's
// fields change with its body (Content-Encoding, Vary, a weakened ETag).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compress/encoder.h"
#include "http/header_map.h"

namespace velquor::compress {

// The encoding of `offered` (in the server's order of preference) that the request's
// Accept-Encoding fields take with the highest q-value; among equal q-values the first
// offered. Codings are matched without letter case ("x-gzip" is gzip); "*" stands for
// every coding not named; q=0 refuses a coding; unknown codings and elements with a
// malformed q-value are ignored. None when the header is absent or empty, when no offered
// coding has a q-value above 0, or when the client ranks "identity" above the best of them.
std::optional<Encoding> chooseEncoding(const http::HeaderMap& requestFields, std::span<const Encoding> offered);

// Whether answers of `contentType` (parameters and letter case ignored) are compressed:
// when `listed` names its type/subtype or its type/*; an empty `listed` means text/*,
// application/json, application/javascript, application/xml, image/svg+xml and every
// +json or +xml type. `listed` holds lower-case media ranges. Event streams (each event
// must reach the client as it comes) and gRPC (its messages carry their own compression)
// never are, whatever the list says.
bool compressibleType(std::string_view contentType, std::span<const std::string> listed);

// A strong ETag becomes weak (W/"x"): the encoded body is not byte-for-byte the one the
// tag names, but means the same.
void weakenETag(http::HeaderMap& fields);

// True when a Cache-Control field of the answer says no-transform.
bool forbidsTransform(const http::HeaderMap& fields);

}  // namespace velquor::compress
