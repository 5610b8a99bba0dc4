// Digests written as lower-case hex, for fingerprints, script names and cache keys.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velquor::base {

// The first `bytes` bytes (at most 32) of the SHA-256 digest of `data`, as 2*bytes hex digits.
std::string sha256Hex(std::string_view data, std::size_t bytes = 32);
// The SHA-1 digest of `data` as 40 hex digits (Redis names scripts this way).
std::string sha1Hex(std::string_view data);

}  // namespace velquor::base
