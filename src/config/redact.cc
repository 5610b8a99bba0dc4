#include "config/redact.h"

namespace velquor::config {
namespace {

// "scheme://user:password@host/..." becomes "scheme://REDACTED@host/...". The authority
// runs from "//" to the first "/", "?" or "#"; its last "@" ends the user information.
bool redactUserInfo(std::string& url) {
  const auto slashes = url.find("//");
  if (slashes == std::string::npos) return false;
  const auto start = slashes + 2;
  const auto end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at <= start) return false;  // none, or empty
  url.replace(start, at - start, kRedacted);
  return true;
}

}  // namespace

std::size_t RedactSecrets(GlobalSetup& document) {
  std::size_t replaced = 0;
  if (document.Rules)
    for (auto& [name, rule] : document.Rules->HeaderRules)
      for (auto& [header, value] : rule.Set) {
        value = kRedacted;
        ++replaced;
      }
  for (auto& [name, server] : document.Servers)
    if (redactUserInfo(server.URL)) ++replaced;
  return replaced;
}

}  // namespace velquor::config
