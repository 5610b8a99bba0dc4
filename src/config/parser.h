// Checking a decoded configuration document: the version and server checks, then the
// validators, collecting errors and warnings in two lists.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "config/finding.h"
#include "config/model.h"

namespace velquor::config {

// The document versions this gateway reads.
inline constexpr std::string_view kSupportedApiVersions[] = {"v1Beta"};

// The outcome of parsing. The document is usable when it is present and `errors` is
// empty; warnings never make it unusable. A document is returned, normalised, whenever
// the version and server checks pass, even when the validators found errors.
struct ParseResult {
  std::optional<GlobalSetup> document;
  Findings errors;
  Findings warnings;

  bool usable() const { return document.has_value() && errors.empty(); }
};

// The messages of `findings`, one per line.
std::string JoinMessages(const Findings& findings);
// The document of a usable result, ready to share; otherwise its errors, one per line
// ("produced a nil config" when there is no document and no error).
base::Result<std::shared_ptr<const GlobalSetup>> TakeUsableDocument(ParseResult&& parsed);

// Stateless: every operation is a function of the document passed in.
struct GatewayConfigParser {
  // Checks the version ("unknown api version: %s") and that at least one server exists
  // ("no servers specified"); either failure returns no document and nothing else is
  // checked. Then runs the validators in their fixed order, each appending to the two
  // lists and normalising the document in place. `collectWarnings` turns most warnings on.
  static ParseResult Parse(GlobalSetup document, Findings errors, Findings warnings, bool collectWarnings);

  // Reads `name` from inside `folder`, decodes it strictly and parses it. A read or
  // decode failure gives no document and exactly that one error.
  static ParseResult ParseFromYamlFiles(std::string_view folder, std::string_view name, bool collectWarnings);

  // The validators, in the order Parse runs them.
  static void ValidateHeadersConfig(GlobalSetup& document, Findings& errors, Findings& warnings, bool collectWarnings);
  static void ValidateClientIDConfig(GlobalSetup& document, Findings& errors, Findings& warnings, bool collectWarnings);
  static void ValidateUsageControlConfig(GlobalSetup& document, Findings& errors, Findings& warnings,
                                         bool collectWarnings);
  static void ValidateAccessLogConfig(GlobalSetup& document, Findings& errors, Findings& warnings, bool collectWarnings);
  static void ValidateAuthMethodsConfig(GlobalSetup& document, Findings& errors, Findings& warnings,
                                        bool collectWarnings);
  static void ValidateServersConfig(GlobalSetup& document, Findings& errors, Findings& warnings, bool collectWarnings);
  static void ValidateServerRoutesConfig(GlobalSetup& document, Findings& errors, Findings& warnings,
                                         bool collectWarnings);
  // CORS, IP access and compression rules, their bindings and the request body limits.
  static void ValidateEdgePoliciesConfig(GlobalSetup& document, Findings& errors, Findings& warnings,
                                         bool collectWarnings);

  // The trimmed mode, or the invalid-mode error; warns about a Custom rule whose list is
  // empty as written.
  static base::Result<HeaderCollectionMode, Finding> SanityHeaderMode(const HeaderRule& rule, bool collectWarnings,
                                                                      Findings& warnings);
  // Trims and canonicalises CustomHeadersList, Remove and the keys of Set, dropping and
  // reporting invalid names (and reserved ones in CustomHeadersList).
  static void sanitizeHeaderRuleNames(const RuleName& ruleName, HeaderRule& rule, Findings& errors);
  // Fails with the first problem of one client id rule; modes and custom values are stored
  // trimmed.
  static base::StatusOf<Finding> SanityClientIDMode(ClientIDRule& rule);
  // "1m", "5h", "1w", "1Mo": a positive count of minutes, hours, weeks or 30-day months.
  static base::Result<std::chrono::nanoseconds, Finding> ParseTimeWindow(std::string_view text);
  // Fails with the first problem of one auth method; its refuse-flag warnings go to `warnings`.
  static base::StatusOf<Finding> SanityAuthMethod(const AuthMethodName& name, const AuthMethod& method,
                                                  bool collectWarnings, Findings& warnings);
};

}  // namespace velquor::config
