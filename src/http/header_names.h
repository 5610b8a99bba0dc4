// Header-name rules shared by configuration validation and header shaping.
#pragma once

#include <string_view>

namespace velquor::http {

// The gateway's own header prefix; client headers with it never reach an upstream.
inline constexpr std::string_view kGatewayHeaderPrefix = "X-Velquor-";

// True for the reserved names that could spoof identity or gateway-internal information,
// and for every name that starts with the gateway's own prefix (canonical form compared).
bool IsReserved(std::string_view name);

// True when every byte is an ASCII letter, digit or one of !#$%&'*+-.^`|~ (RFC 7230 token
// characters without the underscore); false for the empty name.
bool ValidName(std::string_view name);

}  // namespace velquor::http
