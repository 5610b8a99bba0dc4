#include "http/header_names.h"

#include <array>
#include <string>

#include "base/text.h"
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
  // Every reserved name starts with "X-" or "True-": most names are out after one byte.
  if (name.empty()) return false;
  const char first = static_cast<char>(name[0] | 0x20);
  if (first != 'x' && first != 't') return false;
  // Case-insensitive equality is the same test as equality of canonical forms for the
  // token characters these names consist of, and needs no copy of the name.
  if (name.size() >= kGatewayHeaderPrefix.size() && base::asciiIEquals(name.substr(0, kGatewayHeaderPrefix.size()), kGatewayHeaderPrefix))
    return true;
  for (auto reserved : kReserved)
    if (base::asciiIEquals(name, reserved)) return true;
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
