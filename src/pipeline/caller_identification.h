// Caller keys for usage control on routes without an authentication method, taken from
// the request as the route's client identification rule says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "accesslog/request_event.h"
#include "config/model.h"
#include "http/request.h"

namespace velquor::pipeline {

// One caller key and the mode that produced it (as spelled in the rule). The value may be
// empty when its header is absent.
struct Identifiers {
  std::string_view Mode;
  std::string Value;
};

class CallerIdentification {
 public:
  // One identifier per mode in rule order; when none has a value, an "IP" identifier with
  // the event's CallerIP is appended. `out` is cleared first so a pooled list can be reused.
  void GetClientIdentifiers(const accesslog::RequestEvent& event, const http::Request& request,
                            const config::ClientIDRule& rule, std::vector<Identifiers>& out) const;
};

CallerIdentification& GetCallerIdentificationService();

// "cred:" and the first 4 bytes of the credential's SHA-256 digest as 8 hex characters.
std::string credentialFingerprint(std::string_view credential);

}  // namespace velquor::pipeline
