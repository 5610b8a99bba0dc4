/*
 * Reads caller keys from a request's headers, query string or caller IP, as the modes of a rule
 * ask, and turns a credential into a short printable label.
 */
#include "pipeline/caller_identification.h"


#include "base/digest.h"
#include "http/url.h"

namespace velquor::pipeline {

// Each Mode is a view, not a copy, of the text in rule.Modes, so the rule must outlive `out`.
void CallerIdentification::GetClientIdentifiers(const accesslog::RequestEvent& event, const http::Request& request,
                                                const config::ClientIDRule& rule, std::vector<Identifiers>& out) const {
  out.clear();
  for (const auto& mode : rule.Modes) {
    if (mode == "IP") {
      out.push_back({mode, event.CallerIP});
    } else if (mode == "BearerToken") {
      out.push_back({mode, std::string(request.header.get("Authorization"))});
    } else if (mode == "CustomHeader") {
      out.push_back({mode, std::string(request.header.get(rule.HeaderCustomValue.value_or("")))});
    } else if (mode == "HeaderXApiKey") {
      out.push_back({mode, std::string(request.header.get("X-Api-Key"))});
    } else if (mode == "HeaderXAuthToken") {
      out.push_back({mode, std::string(request.header.get("X-Auth-Token"))});
    } else if (mode == "CustomQueryString") {
      // The query parameter the rule names, as a caller key like a custom header.
      auto value = rule.QueryStringCustomValue ? http::QueryValue(request.rawQuery, *rule.QueryStringCustomValue)
                                               : std::nullopt;
      out.push_back({mode, value.value_or("")});
    }
    // "QueryStringApiKey" names no parameter and adds no identifier.
  }
  // One non-empty value is enough to skip the fallback. With the single mode "HeaderXApiKey" and
  // no such header, the empty entry stays in the list and the IP entry follows it.
  for (const auto& id : out)
    if (!id.Value.empty()) return;
  out.push_back({"IP", event.CallerIP});
}

CallerIdentification& GetCallerIdentificationService() {
  static CallerIdentification service;
  return service;
}

// Four digest bytes are 32 bits, so two credentials can share a label: it must not serve as a
// unique key.
std::string credentialFingerprint(std::string_view credential) { return "cred:" + base::sha256Hex(credential, 4); }

}  // namespace velquor::pipeline
