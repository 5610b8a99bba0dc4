#include "http/header_names.h"

#include <array>
#include <string>

#include "http/header_map.h"

namespace velquor::http {
namespace {

constexpr std::array<std::string_view, 19> kReserved = {
    "X-User-Id",       "X-User",         "X-User-Email",         "X-User-Roles",  "X-Tenant",
    "X-Tenant-Id",     "X-Roles",        "X-Role",               "X-Client-Id",   "X-Caller-Id",
    "X-Authenticated", "X-Debug",        "X-Debug-Forwarded",    "X-Real-Ip",     "True-Client-Ip",
    "X-Forwarded-User", "X-Remote-User", "X-Original-Url",       "X-Authenticated-User",
};

}  // namespace

bool IsReserved(std::string_view name) {
  const std::string canonical = canonicalHeaderKey(name);
  if (canonical.size() >= kGatewayHeaderPrefix.size() && canonical.starts_with(kGatewayHeaderPrefix)) return true;
  for (auto reserved : kReserved)
    if (canonical == reserved) return true;
  return false;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
      case '-': case '.': case '^': case '`': case '|': case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace velquor::http
