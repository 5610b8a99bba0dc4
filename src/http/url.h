// Parsed absolute URL of an upstream server, and small URL helpers.
//
//   auto u = Url::parse("https://api.internal:8443/base?k=v");
//   u->hostname();   // "api.internal"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace velquor::http {

struct Url {
  std::string scheme;    // lower case
  std::string host;      // host[:port] as written; IPv6 literals keep their brackets
  std::string path;      // decoded path
  std::string rawQuery;  // query without "?"

  // Host without port and without IPv6 brackets.
  std::string hostname() const;
  // Port as written, or empty.
  std::string port() const;
  // Port to dial: the explicit one, else 443 for https and 80 otherwise.
  std::string portOrDefault() const;

  // Parses a URI reference.
  static base::Result<Url> parse(std::string_view text);
};

// Escapes a decoded path for a request line (RFC 3986 path characters kept).
std::string escapePath(std::string_view path);
// The first value of the query parameter `name` (form decoding: "+" is a blank); nullopt
// when the query has no such parameter.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace velquor::http
