// The document as the live-configuration API shows it: values that may be secrets replaced.
//
// Key material is never in a document (a KeyRef names an environment variable, a file or an
// identity provider), but two places may hold a credential as it is: the values a header
// rule sets on upstream requests (`Set`, often an upstream's API key) and the user
// information of a server's URL (http://user:password@host/).
#pragma once

#include <cstddef>
#include <string_view>

#include "config/model.h"

namespace velquor::config {

// What stands in place of a redacted value.
inline constexpr std::string_view kRedacted = "REDACTED";

// Replaces every header rule's `Set` value and the user information of every server URL
// with kRedacted; returns how many values were replaced. Names (of headers, servers,
// rules) are kept.
std::size_t RedactSecrets(GlobalSetup& document);

}  // namespace velquor::config
