/*
 * Strips, filters and adds request headers in a fixed order before a request goes upstream.
 * shapeRequestHeaders first drops some headers whatever the rule says, then applies the rule; both
 * steps edit the caller's map in place.
 */
#include "pipeline/header_shaping.h"

#include <algorithm>
#include <vector>

#include "http/header_names.h"

namespace velquor::pipeline {
namespace {

constexpr std::string_view kCredentialHeaders[] = {"Authorization", "X-Api-Key", "X-Auth-Token"};
constexpr std::string_view kAlwaysKept[] = {"Content-Type", "Content-Length", "Content-Encoding", "X-Forwarded-For"};

}  // namespace

void sanitizeRequestHeaders(http::HeaderMap& headers) {
  headers.eraseIf([](const http::HeaderField& f) {
    return f.name.find('_') != std::string::npos || http::IsReserved(f.name);
  });
  // prepareUpstreamRequest reads the client's value before shaping and sets a new one afterwards.
  headers.eraseExact("Traceparent");
}

void applyHeaderRule(http::HeaderMap& headers, const config::HeaderRule& rule) {
  if (rule.Mode == "Custom") {
    headers.eraseIf([&](const http::HeaderField& f) {
      // These survive even when CustomHeadersList leaves them out.
      for (auto kept : kAlwaysKept)
        if (f.name == kept) return false;
      return std::find(rule.CustomHeadersList.begin(), rule.CustomHeadersList.end(), f.name) == rule.CustomHeadersList.end();
    });
  }
  // Runs after the Custom filter, so listing Authorization there does not keep it when forwarding
  // is off.
  if (!rule.ShouldForwardAuthorization())
    for (auto name : kCredentialHeaders) headers.eraseExact(name);
  if (!rule.ShouldForwardCookies()) headers.eraseExact("Cookie");
  for (const auto& name : rule.Remove)
    if (name != "X-Forwarded-For") headers.eraseExact(name);
  // Last, so a Set value wins even for a name removed above.
  for (const auto& [name, value] : rule.Set) headers.set(name, value);
}

void shapeRequestHeaders(http::HeaderMap& headers, const config::HeaderRule* rule) {
  sanitizeRequestHeaders(headers);
  applyHeaderRule(headers, rule ? *rule : config::defaultHeaderRule());
}

}  // namespace velquor::pipeline
