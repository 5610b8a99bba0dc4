// Trace context for the upstream (traceparent) and the secure random ids behind it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velquor::pipeline {

// The traceparent to send upstream: the incoming trace id and flags with a new parent id
// when the incoming value is valid, otherwise an entirely new one.
inline constexpr std::size_t kTraceparentSize = 55;
void writeTraceparent(std::string_view incoming, char (&out)[kTraceparentSize]);
std::string buildTraceparent(std::string_view incoming);
// `n` bytes from the secure random source as 2n lower-case hexadecimal characters.
void fillRandomHex(char* out, std::size_t n);
std::string randomHex(std::size_t n);

}  // namespace velquor::pipeline
