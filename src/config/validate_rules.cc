// The rule validators: header rules, client id rules, usage control, access log and auth
// methods, and the check that every binding names something that exists.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>

#include <arpa/inet.h>

#include "config/format.h"
#include "base/text.h"
#include "config/key_source_ref.h"
#include "config/parser.h"
#include "config/read_file_in_root.h"
#include "http/header_map.h"
#include "http/pem.h"
#include "http/header_names.h"

namespace velquor::config {
namespace {

// Returns an owned copy, so the result can be assigned back to the very string the view came from,
// as checkBinding does with a binding's value.
std::string trimmed(std::string_view s) { return std::string(base::trimUnicodeSpace(s)); }

// An entry written without a value is named once and not judged further.
template <class T>
bool reportEmptyEntry(const GlobalSetup& document, const std::string& name, Findings& errors) {
  // True tells the caller to skip its remaining checks for this entry. The entry itself stays in
  // its table, so a binding that names it still counts as naming something defined and adds no
  // second finding.
  if (!document.isEmptyEntry<T>(name)) return false;
  errors.push_back(Finding::Wrap(ErrEmptyDefinition, ": " + std::string(kEntryLabel<T>) + " " + name));
  return true;
}

// How the findings of one binding kind read.
struct BindingCheck {
  // The three kinds are held by reference and must outlive the checkBinding call that this struct
  // is passed to.
  const ProblemKind& server;
  const ProblemKind& route;
  const ProblemKind& global;
  std::string_view word;       // "rule" or "auth method"
  // With word "rule" and name "x", a separator of ": " gives ": rule x" after the kind's text,
  // while " " gives " rule x".
  std::string_view globalSep;  // between the global kind's text and `word`
};

// Checks a single-name binding of every server, route and the global config against
// `defined`. The trimmed value is what is checked, and what is stored back: run-time
// lookups compare names exactly.
template <class Table>
void checkBinding(GlobalSetup& document, const Table* defined, RuleName RuleBinding::*member, const BindingCheck& check,
                  Findings& errors) {
  // A null table means the document has no Rules section. Nothing exists then, so each non-empty
  // name bound anywhere is reported.
  auto exists = [&](const std::string& name) { return defined && defined->count(name) > 0; };
  auto visit = [&](RuleBinding& binding, auto&& report) {
    auto& value = binding.*member;
    // Stored back even when the name turns out to be missing. A value of blanks becomes empty,
    // which the next line takes as no binding rather than as a missing rule.
    value = trimmed(value);
    if (!value.empty() && !exists(value)) report(value);
  };
  // Plain loops: Clang cannot capture structured bindings in lambdas.
  for (auto& entry : document.Servers)
    visit(entry.second.binding, [&, &name = entry.first](const std::string& value) {
      errors.push_back(Finding::Wrap(check.server, ": server " + name + ", " + std::string(check.word) + " " + value));
    });
  for (auto& entry : document.ServerRoutes)
    visit(entry.second.binding, [&, &name = entry.first](const std::string& value) {
      errors.push_back(Finding::Wrap(check.route, ": route " + name + ", " + std::string(check.word) + " " + value));
    });
  if (document.Global)
    visit(*document.Global, [&](const std::string& value) {
      errors.push_back(Finding::Wrap(check.global, std::string(check.globalSep) + std::string(check.word) + " " + value));
    });
}

// Points into the document, so the result is valid only while its Rules stay in place. Null stands
// for an absent Rules section, which checkBinding treats like an empty table.
const std::map<RuleName, HeaderRule>* headerRules(const GlobalSetup& d) { return d.Rules ? &d.Rules->HeaderRules : nullptr; }
const std::map<RuleName, ClientIDRule>* clientIDRules(const GlobalSetup& d) {
  return d.Rules ? &d.Rules->ClientIDRules : nullptr;
}
const std::map<RuleName, UsageControlRule>* usageRules(const GlobalSetup& d) {
  return d.Rules ? &d.Rules->UsageControlRules : nullptr;
}
const std::map<RuleName, AccessLogRule>* accessLogRules(const GlobalSetup& d) {
  return d.Rules ? &d.Rules->AccessLogRules : nullptr;
}

// Cleans a list of header names: trimmed, canonical, invalid (and, when asked, reserved)
// names reported and dropped.
std::vector<std::string> cleanHeaderNames(const std::vector<std::string>& names, const RuleName& ruleName,
                                          std::string_view field, bool refuseReserved, Findings& errors) {
  // The survivors go into a separate list in their original order. The caller can therefore assign
  // the result over the list that was passed in as `names`.
  std::vector<std::string> kept;
  for (const auto& entry : names) {
    auto s = base::trimUnicodeSpace(entry);
    if (!http::ValidName(s)) {
      errors.push_back(Finding::Wrap(ErrInvalidHeaderName, ": rule " + ruleName + ", " + std::string(field) + " " +
                                                               quote(s)));
      continue;
    }
    // Canonicalised before the reserved check, so that check, its message and the stored name all
    // use one spelling.
    auto canonical = http::canonicalHeaderKey(s);
    if (refuseReserved && http::IsReserved(canonical)) {
      errors.push_back(Finding::Wrap(ErrReservedHeader, ": rule " + ruleName + ", " + std::string(field) + " " +
                                                            quote(canonical)));
      continue;
    }
    kept.push_back(std::move(canonical));
  }
  return kept;
}

}  // namespace

// Trims the mode and accepts exactly "All" or "Custom"; the comparison is case-sensitive, so "all"
// fails. The rule is left unchanged, and ValidateHeadersConfig writes the result back. A Custom
// mode with an empty list is still valid and gives at most a warning.
base::Result<HeaderCollectionMode, Finding> GatewayConfigParser::SanityHeaderMode(const HeaderRule& rule,
                                                                                  bool collectWarnings,
                                                                                  Findings& warnings) {
  auto m = base::trimUnicodeSpace(rule.Mode);
  if (m == "All") return HeaderCollectionMode(std::string(m));
  if (m == "Custom") {
    if (rule.CustomHeadersList.empty() && collectWarnings) warnings.push_back(Finding::Of(WarnCustomHeaderListEmpty));
    return HeaderCollectionMode(std::string(m));
  }
  return base::failWith(Finding::Of(ErrInvalidHeaderMode));
}

// Rewrites the three name collections of a rule in place through cleanHeaderNames. Reserved names
// are refused in CustomHeadersList but allowed in Remove and Set. A bad name costs that one entry
// and a finding, and the rest of the rule is kept.
void GatewayConfigParser::sanitizeHeaderRuleNames(const RuleName& ruleName, HeaderRule& rule, Findings& errors) {
  rule.CustomHeadersList = cleanHeaderNames(rule.CustomHeadersList, ruleName, "CustomHeadersList", true, errors);
  rule.Remove = cleanHeaderNames(rule.Remove, ruleName, "Remove", false, errors);
  // Built as a new map because cleaning can change the keys, and map keys can't be edited in
  // place. When two keys clean to the same name, the one later in the old map's order overwrites
  // the earlier value.
  std::map<std::string, std::string> set;
  for (const auto& [key, value] : rule.Set) {
    // A list of one name goes in, so the result holds either the canonical key or nothing, and
    // nothing means the finding was already added.
    auto cleaned = cleanHeaderNames({key}, ruleName, "Set", false, errors);
    if (!cleaned.empty()) set[cleaned.front()] = value;
  }
  rule.Set = std::move(set);
}

// Normalises the header rules first, then checks the bindings against them. Both the rules and the
// bindings in the document are modified. A rule with findings stays in the table, so bindings to
// it aren't also reported as missing.
void GatewayConfigParser::ValidateHeadersConfig(GlobalSetup& document, Findings& errors, Findings& warnings,
                                                bool collectWarnings) {
  if (document.Rules) {
    for (auto& [name, rule] : document.Rules->HeaderRules) {
      if (reportEmptyEntry<HeaderRule>(document, name, errors)) continue;
      auto mode = SanityHeaderMode(rule, collectWarnings, warnings);
      if (!mode) errors.push_back(std::move(mode.error()));
      // A refused mode is replaced with "None", so the unrecognised text doesn't stay in the
      // document. "None" is itself not accepted by SanityHeaderMode, so validating the same
      // document again would report the rule again.
      rule.Mode = mode ? std::move(*mode) : HeaderCollectionMode("None");
      sanitizeHeaderRuleNames(name, rule, errors);
    }
  }
  if ((!document.Rules || document.Rules->HeaderRules.empty()) && collectWarnings)
    warnings.push_back(Finding::Of(WarnNoHeaderRules));
  checkBinding(document, headerRules(document), &RuleBinding::HeaderRule,
               {ErrServerHeaderRuleMissing, ErrRouteHeaderRuleMissing, ErrGlobalHeaderRuleMissing, "rule", " "},
               errors);
}

// Trims and checks the modes in order and stops at the first problem, so a rule gives at most one
// finding. Modes after the failing one are left as written, which means the rule is fully
// normalised only on success.
base::StatusOf<Finding> GatewayConfigParser::SanityClientIDMode(ClientIDRule& rule) {
  for (auto& mode : rule.Modes) {
    mode = ClientIDCollectionMode(trimmed(mode));
    if (!mode.IsKnown())
      return base::failWith(Finding::Wrap(
          ErrUnknownClientIDMode,
          ": " + mode +
              ". Valid options are: [IP BearerToken QueryStringApiKey HeaderXApiKey HeaderXAuthToken CustomHeader]"));
    // A value that is present but blank fails just like an absent one. A usable value is stored
    // back trimmed.
    auto requireValue = [](std::optional<std::string>& value, const ProblemKind& kind) -> base::StatusOf<Finding> {
      if (!value || base::trimUnicodeSpace(*value).empty()) return base::failWith(Finding::Of(kind));
      value = trimmed(*value);
      return {};
    };
    if (mode == "CustomHeader")
      if (auto present = requireValue(rule.HeaderCustomValue, ErrCustomHeaderValueMissing); !present) return present;
    if (mode == "CustomQueryString")
      if (auto present = requireValue(rule.QueryStringCustomValue, ErrCustomQueryValueMissing); !present)
        return present;
  }
  return {};
}

// Follows the same order as the header rules: entries first, then bindings. SanityClientIDMode
// reports one problem per rule, so correcting a rule can bring up a further finding on the next
// run.
void GatewayConfigParser::ValidateClientIDConfig(GlobalSetup& document, Findings& errors, Findings& warnings,
                                                 bool collectWarnings) {
  if (document.Rules) {
    for (auto& [name, rule] : document.Rules->ClientIDRules) {
      if (reportEmptyEntry<ClientIDRule>(document, name, errors)) continue;
      if (auto sane = SanityClientIDMode(rule); !sane) errors.push_back(sane.error());
    }
  }
  if ((!document.Rules || document.Rules->ClientIDRules.empty()) && collectWarnings)
    warnings.push_back(Finding::Of(WarnNoClientIDRules));
  checkBinding(document, clientIDRules(document), &RuleBinding::ClientIDRule,
               {ErrServerClientIDRuleMissing, ErrRouteClientIDRuleMissing, ErrGlobalClientIDRuleMissing, "rule", " "},
               errors);
}

// Splits the text into a count and a unit suffix and returns their product in nanoseconds. An
// unknown suffix gives ErrInvalidTimeWindowFormat, while a bad count in front of a known suffix
// gives ErrInvalidTimeWindow. Suffixes are case-sensitive: "1m" is a minute, "1M" is refused.
base::Result<std::chrono::nanoseconds, Finding> GatewayConfigParser::ParseTimeWindow(std::string_view text) {
  auto s = base::trimUnicodeSpace(text);
  if (s.empty()) return base::failWith(Finding("empty time window"));
  constexpr int64_t kMinute = 60'000'000'000;
  int64_t unit = 0;
  std::string_view number;
  // Tested before the one-letter units because "Mo" ends in 'o', which the switch would refuse. A
  // bare "Mo" gets through here with an empty number and fails at the count check.
  if (s.size() >= 2 && s.ends_with("Mo")) {
    // A month is a fixed 30 days, whatever the calendar says.
    unit = 30 * 24 * 60 * kMinute;
    number = s.substr(0, s.size() - 2);
  } else {
    switch (s.back()) {
      case 'w': unit = 7 * 24 * 60 * kMinute; break;
      case 'h': unit = 60 * kMinute; break;
      case 'm': unit = kMinute; break;
      default:
        return base::failWith(
            Finding::Wrap(ErrInvalidTimeWindowFormat, ": " + std::string(s) + " (use 1m, 5h, 1w, 1Mo)"));
    }
    number = s.substr(0, s.size() - 1);
  }
  // An optional sign, then digits only.
  std::string_view digits = number;
  bool negative = false;
  // "+5h" is accepted as 5 hours. "-5h" has its sign removed here too, but is refused below
  // through `negative`.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // The end check refuses trailing text such as "1.5h". The digit check is needed as well, because
  // from_chars takes a minus sign of its own: "+-5h" would otherwise parse as -5 with `negative`
  // still false and give a negative window.
  const bool parsed = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  // A count whose product does not fit 64-bit nanoseconds is refused like a zero one.
  if (!parsed || negative || count == 0 || count > std::numeric_limits<int64_t>::max() / unit)
    return base::failWith(Finding::Wrap(ErrInvalidTimeWindow, ": " + std::string(s)));
  // "5h" gives 5 * 3,600,000,000,000 = 18,000,000,000,000 ns. The division in the check above
  // keeps this product from overflowing: for "Mo" the largest count is 3558, and "3559Mo" is
  // refused.
  return std::chrono::nanoseconds(count * unit);
}

void GatewayConfigParser::ValidateUsageControlConfig(GlobalSetup& document, Findings& errors, Findings& warnings,
                                                     bool collectWarnings) {
  const auto* table = usageRules(document);
  if ((!table || table->empty()) && collectWarnings) warnings.push_back(Finding::Of(WarnNoUsageControlRules));
  if (document.Rules) {
    for (auto& [name, rule] : document.Rules->UsageControlRules) {
      if (reportEmptyEntry<UsageControlRule>(document, name, errors)) continue;
      if (rule.RequestCount < 1) errors.push_back(Finding::Wrap(ErrInvalidRequestCount, ": rule name: " + name));
      if (!rule.TimeWindow) {
        if (collectWarnings) warnings.push_back(Finding::Wrap(WarnInfiniteTimeWindow, ": rule name: " + name));
        if (rule.Burst && collectWarnings) warnings.push_back(Finding::Wrap(WarnBurstOnQuota, ": rule name: " + name));
        continue;
      }
      if (auto window = ParseTimeWindow(*rule.TimeWindow))
        rule.parsedTimeWindow = *window;
      else
        errors.push_back(std::move(window.error()));
      if (rule.Burst && (*rule.Burst < 1 || *rule.Burst > std::max<std::int64_t>(rule.RequestCount, 1)))
        errors.push_back(Finding::Wrap(ErrInvalidBurst, ": rule name: " + name + ", Burst " + formatNumber(*rule.Burst)));
    }
  }
  // Every entry of a list is checked as written.
  auto check = [&](const std::vector<RuleName>& names, auto&& report) {
    for (const auto& entry : names)
      if (!table || !table->count(entry)) report(entry);
  };
  for (const auto& server : document.Servers)
    check(server.second.binding.UsageControlRules, [&, &name = server.first](const std::string& entry) {
      errors.push_back(Finding::Wrap(ErrServerUsageRuleMissing, ": server: " + name + ", rule: " + entry));
    });
  for (const auto& route : document.ServerRoutes)
    check(route.second.binding.UsageControlRules, [&, &name = route.first](const std::string& entry) {
      errors.push_back(Finding::Wrap(ErrRouteUsageRuleMissing, ": route: " + name + ", rule: " + entry));
    });
  if (document.Global)
    check(document.Global->UsageControlRules, [&](const std::string& entry) {
      errors.push_back(Finding::Wrap(ErrGlobalUsageRuleMissing, " rule: " + entry));
    });
}

// Collects a finding for each bad value instead of stopping at the first, so one rule can give
// several. The rule is changed only in its Methods. The two unnamed parameters are unused because
// these checks give no warnings.
void GatewayConfigParser::ValidateAccessLogConfig(GlobalSetup& document, Findings& errors, Findings&, bool) {
  if (document.Rules) {
    for (auto& [name, rule] : document.Rules->AccessLogRules) {
      if (reportEmptyEntry<AccessLogRule>(document, name, errors)) continue;
      // `name` is a structured binding, so it is captured through a named reference, as in
      // checkBinding.
      auto bad = [&, &name = name](std::string_view field, const std::string& value) {
        errors.push_back(Finding::Wrap(ErrInvalidAccessLogValue, ": rule " + name + ", " + std::string(field) + " " + value));
      };
      // Written as a negated range so that NaN, which fails both comparisons, is refused too. A
      // rate of 0 is refused and 1 is accepted; an absent rate isn't checked.
      if (rule.SampleRate && !(*rule.SampleRate > 0 && *rule.SampleRate <= 1))
        bad("SampleRate", formatNumber(*rule.SampleRate));
      // Here 0 is accepted, unlike in StatusCodes below, where a code must lie within 100-599.
      if (rule.MinStatus < 0 || rule.MinStatus > 599) bad("MinStatus", formatNumber(rule.MinStatus));
      if (rule.MinLatencyMs < 0) bad("MinLatencyMs", formatNumber(rule.MinLatencyMs));
      for (int code : rule.StatusCodes)
        if (code < 100 || code > 599) bad("StatusCodes", formatNumber(code));
      for (auto& method : rule.Methods) {
        method = trimmed(method);
        // The methods are stored in upper case, so "get" becomes "GET". The lambda takes unsigned
        // char because toupper is undefined for negative char values.
        std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
        if (method.empty()) bad("Methods", "(empty)");
      }
      for (const auto& pattern : rule.ExcludePathPatterns)
        if (pattern.empty() || pattern.front() != '/') bad("ExcludePathPatterns", pattern);
    }
  }
  checkBinding(document, accessLogRules(document), &RuleBinding::AccessLogRule,
               {ErrServerAccessLogRuleMissing, ErrRouteAccessLogRuleMissing, ErrGlobalAccessLogRuleMissing, "rule",
                ": "},
               errors);
}

// Returns the first problem found, so a method gives at most one finding per run. The method is
// const: blank checks trim a view, but nothing is stored back. Warnings are added only after the
// checks that can fail, so a refused method adds none.
base::StatusOf<Finding> GatewayConfigParser::SanityAuthMethod(const AuthMethodName& name, const AuthMethod& method,
                                                              bool collectWarnings, Findings& warnings) {
  if (method.Mode != "Bearer" && method.Mode != "RawHeader" && method.Mode != "JWE")
    return base::failWith(Finding::Wrap(ErrUnknownAuthMode, ": " + method.Mode + " (auth method: " + name + ")"));
  // The signing method's own error doesn't know which auth method it belongs to, so the name is
  // appended before the error is passed on.
  if (auto alg = method.SigningMethod.JwtName(); !alg) {
    alg.error().message += " (auth method: " + name + ")";
    return base::failWith(std::move(alg.error()));
  }
  if (base::trimUnicodeSpace(method.KeyRef).empty())
    return base::failWith(Finding::Wrap(ErrMissingKeyRef, ": auth method: " + name));
  // Bearer is the one accepted mode that may leave HeaderName empty.
  if ((method.Mode == "RawHeader" || method.Mode == "JWE") && base::trimUnicodeSpace(method.HeaderName).empty())
    return base::failWith(Finding::Wrap(ErrMissingHeaderName, ": auth method: " + name));
  const bool hasCA = method.CACertFile && !method.CACertFile->empty();
  // A KeyRef that names a key source has further rules for its URL, issuer, signing method and CA
  // file. Any other KeyRef skips them all, and a CA file given with it only causes a warning.
  if (auto source = keySourceRefOf(method.KeyRef)) {
    if (auto problem = keySourceUrlProblem(source->url); !problem.empty())
      return base::failWith(Finding::Wrap(ErrInvalidKeySourceURL, ": auth method: " + name + ", KeyRef " +
                                                                      quote(method.KeyRef) + ": " + problem));
    // A provider's keys vouch for its own issuer only.
    if (source->kind == KeySourceRef::Kind::oidc && !method.Issuer.empty() && method.Issuer != source->url)
      return base::failWith(Finding::Wrap(ErrKeySourceIssuerMismatch, ": auth method: " + name + ", Issuer " +
                                                                          quote(method.Issuer) + ", KeyRef " +
                                                                          quote(method.KeyRef)));
    // All three are public-key signatures, so verifying needs only a public key. Any other method,
    // including one that JwtName accepted above, is refused with a key source.
    if (method.SigningMethod != "RS256" && method.SigningMethod != "ES256" && method.SigningMethod != "EdDSA")
      return base::failWith(
          Finding::Wrap(ErrKeySourceSigningMethod, ": auth method: " + name + ", SigningMethod " + method.SigningMethod));
    if (hasCA) {
      // The file is read during validation, so the result depends on what is on disk at that
      // moment. The name is resolved inside kCertFolder, and a path leading out of it fails like
      // an unreadable file. A readable file must still hold at least one PEM certificate.
      auto read = ReadFileInRoot(kCertFolder, *method.CACertFile);
      if (!read || http::countPemCertificates(*read) == 0)
        return base::failWith(Finding::Wrap(ErrInvalidAuthCACertFile,
                                            ": auth method: " + name + ", file " + *method.CACertFile +
                                                (read ? ": no PEM certificate in it" : ": " + read.error().message)));
    }
  } else if (hasCA && collectWarnings) {
    warnings.push_back(Finding::Wrap(WarnAuthCACertFileUnused, ": auth method: " + name));
  }
  if (collectWarnings) {
    if (!method.RefuseOnMissing) warnings.push_back(Finding::Wrap(WarnRefuseOnMissingOff, ": auth method: " + name));
    if (!method.RefuseOnExpired) warnings.push_back(Finding::Wrap(WarnRefuseOnExpiredOff, ": auth method: " + name));
  }
  return {};
}

// Auth methods sit directly in the document rather than under Rules, so the table passed to
// checkBinding is never null. A method that fails its checks stays in the table, and bindings to
// it are not reported as missing.
void GatewayConfigParser::ValidateAuthMethodsConfig(GlobalSetup& document, Findings& errors, Findings& warnings,
                                                    bool collectWarnings) {
  for (const auto& [name, method] : document.AuthMethods) {
    if (reportEmptyEntry<AuthMethod>(document, name, errors)) continue;
    if (auto sane = SanityAuthMethod(name, method, collectWarnings, warnings); !sane) errors.push_back(sane.error());
  }
  if (document.AuthMethods.empty()) warnings.push_back(Finding::Of(WarnNoAuthMethods));
  checkBinding(document, &document.AuthMethods, &RuleBinding::AuthMethod,
               {ErrServerAuthMethodMissing, ErrRouteAuthMethodMissing, ErrGlobalAuthMethodMissing, "auth method", " "},
               errors);
}

namespace {

// "https://app.example.com", "http://[::1]:3000" or, with `wildcard`, "https://*.example.com":
// a scheme, a host and an optional port, nothing after them. A wildcard stands in front of
// at least two labels, so that it never covers a whole top-level domain.
bool isOrigin(std::string_view text, bool& wildcard) {
  wildcard = false;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (char c : text.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  std::string_view host = text.substr(sep + 3);
  if (host.starts_with("*.")) {
    wildcard = true;
    host.remove_prefix(2);
  }
  std::string_view port;
  const bool bracketed = host.starts_with('[');
  if (bracketed) {
    auto close = host.find(']');
    if (close == std::string_view::npos || wildcard) return false;
    std::string literal(host.substr(1, close - 1));
    unsigned char buffer[16];
    if (inet_pton(AF_INET6, literal.c_str(), buffer) != 1) return false;
    auto after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || after.size() == 1)) return false;
    if (!after.empty()) port = after.substr(1);
    host = {};
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    if (port.empty()) return false;
    host = host.substr(0, colon);
    if (host.empty()) return false;
  }
  if (!port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return false;
  }
  if (bracketed) return true;  // the literal was checked above
  if (host.empty()) return false;
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  if (host.starts_with('.') || host.ends_with('.') || host.find("..") != std::string_view::npos) return false;
  return !wildcard || host.find('.') != std::string_view::npos;
}

// An HTTP token (RFC 9110), as a method is written.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                           std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// "10.0.0.0/8", "2001:db8::/32", "192.0.2.7" or "::1".
bool isIpOrCidr(std::string_view text) {
  std::string_view address = text;
  std::optional<int> bits;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    auto digits = text.substr(slash + 1);
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return false;
    bits = value;
  }
  std::string copy(address);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, copy.c_str(), buffer) == 1) return !bits || (*bits >= 0 && *bits <= 32);
  if (inet_pton(AF_INET6, copy.c_str(), buffer) == 1) return !bits || (*bits >= 0 && *bits <= 128);
  return false;
}

// "text/html", "application/json", "text/*" or "image/svg+xml".
bool isMediaRange(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = text.substr(0, slash), subtype = text.substr(slash + 1);
  return isToken(type) && type != "*" && isToken(subtype);
}

const std::map<RuleName, CORSRule>* corsRules(const GlobalSetup& d) { return d.Rules ? &d.Rules->CORSRules : nullptr; }
const std::map<RuleName, IPAccessRule>* ipAccessRules(const GlobalSetup& d) {
  return d.Rules ? &d.Rules->IPAccessRules : nullptr;
}
const std::map<RuleName, CompressionRule>* compressionRules(const GlobalSetup& d) {
  return d.Rules ? &d.Rules->CompressionRules : nullptr;
}

void validateCORSRule(const RuleName& name, CORSRule& rule, Findings& errors, Findings& warnings, bool collectWarnings) {
  auto bad = [&](std::string_view field, std::string_view value) {
    errors.push_back(Finding::Wrap(ErrInvalidCORSValue, ": rule " + name + ", " + std::string(field) + " " + quote(value)));
  };
  if (rule.AllowOrigins.empty()) bad("AllowOrigins", "(none: no origin would be allowed)");
  bool any = false;
  for (auto& origin : rule.AllowOrigins) {
    origin = trimmed(origin);
    bool wildcard = false;
    if (origin == "*") any = true;
    else if (!isOrigin(origin, wildcard)) bad("AllowOrigins", origin);
  }
  if (any && rule.CredentialsAllowed())
    errors.push_back(Finding::Wrap(ErrCORSWildcardWithCredentials, ": rule " + name));
  if (rule.CredentialsAllowed() && collectWarnings &&
      std::find(rule.ExposeHeaders.begin(), rule.ExposeHeaders.end(), "*") != rule.ExposeHeaders.end())
    warnings.push_back(Finding::Wrap(WarnCORSExposeAllWithCredentials, ": rule " + name));
  for (auto& method : rule.AllowMethods) {
    method = trimmed(method);
    if (!isToken(method)) bad("AllowMethods", method);
    // Browsers upper-case these six before asking, and compare methods exactly.
    std::string upper = method;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (std::string_view standard : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"})
      if (upper == standard) method = upper;
  }
  for (auto* list : {&rule.AllowHeaders, &rule.ExposeHeaders}) {
    const std::string_view field = list == &rule.AllowHeaders ? "AllowHeaders" : "ExposeHeaders";
    for (auto& header : *list) {
      header = trimmed(header);
      if (header != "*" && !http::ValidName(header)) bad(field, header);
    }
  }
  if (rule.MaxAge && *rule.MaxAge < 0) bad("MaxAge", formatNumber(*rule.MaxAge));
}

void validateIPAccessRule(const RuleName& name, IPAccessRule& rule, Findings& errors, Findings& warnings,
                          bool collectWarnings) {
  for (auto* list : {&rule.Allow, &rule.Deny}) {
    const std::string_view field = list == &rule.Allow ? "Allow" : "Deny";
    for (auto& entry : *list) {
      entry = trimmed(entry);
      if (!isIpOrCidr(entry))
        errors.push_back(
            Finding::Wrap(ErrInvalidIPAccessEntry, ": rule " + name + ", " + std::string(field) + " " + quote(entry)));
    }
  }
  if (rule.Allow.empty() && rule.Deny.empty() && collectWarnings)
    warnings.push_back(Finding::Wrap(WarnIPAccessRuleEmpty, ": rule " + name));
}

void validateCompressionRule(const RuleName& name, CompressionRule& rule, Findings& errors) {
  auto bad = [&](std::string_view field, std::string_view value) {
    errors.push_back(
        Finding::Wrap(ErrInvalidCompressionValue, ": rule " + name + ", " + std::string(field) + " " + quote(value)));
  };
  std::vector<std::string> seen;
  for (auto& encoding : rule.Encodings) {
    encoding = trimmed(encoding);
    std::transform(encoding.begin(), encoding.end(), encoding.begin(), [](unsigned char c) { return std::tolower(c); });
    if (encoding != "zstd" && encoding != "br" && encoding != "gzip") bad("Encodings", encoding);
    else if (std::find(seen.begin(), seen.end(), encoding) != seen.end()) bad("Encodings", encoding + " (listed twice)");
    seen.push_back(encoding);
  }
  if (rule.MinBytes && *rule.MinBytes < 0) bad("MinBytes", formatNumber(*rule.MinBytes));
  for (auto& type : rule.ContentTypes) {
    type = trimmed(type);
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!isMediaRange(type)) bad("ContentTypes", type);
  }
}

}  // namespace

void GatewayConfigParser::ValidateEdgePoliciesConfig(GlobalSetup& document, Findings& errors, Findings& warnings,
                                                     bool collectWarnings) {
  if (document.Rules) {
    for (auto& [name, rule] : document.Rules->CORSRules)
      if (!reportEmptyEntry<CORSRule>(document, name, errors))
        validateCORSRule(name, rule, errors, warnings, collectWarnings);
    for (auto& [name, rule] : document.Rules->IPAccessRules)
      if (!reportEmptyEntry<IPAccessRule>(document, name, errors))
        validateIPAccessRule(name, rule, errors, warnings, collectWarnings);
    for (auto& [name, rule] : document.Rules->CompressionRules)
      if (!reportEmptyEntry<CompressionRule>(document, name, errors)) validateCompressionRule(name, rule, errors);
  }
  checkBinding(document, corsRules(document), &RuleBinding::CORSRule,
               {ErrServerCORSRuleMissing, ErrRouteCORSRuleMissing, ErrGlobalCORSRuleMissing, "rule", " "}, errors);
  checkBinding(document, ipAccessRules(document), &RuleBinding::IPAccessRule,
               {ErrServerIPAccessRuleMissing, ErrRouteIPAccessRuleMissing, ErrGlobalIPAccessRuleMissing, "rule", " "},
               errors);
  checkBinding(document, compressionRules(document), &RuleBinding::CompressionRule,
               {ErrServerCompressionRuleMissing, ErrRouteCompressionRuleMissing, ErrGlobalCompressionRuleMissing, "rule",
                " "},
               errors);
  auto checkLimit = [&](const RuleBinding& binding, const std::string& where) {
    if (binding.MaxRequestBodyBytes && *binding.MaxRequestBodyBytes < 0)
      errors.push_back(
          Finding::Wrap(ErrInvalidBodyLimit, ": " + where + ", MaxRequestBodyBytes " + formatNumber(*binding.MaxRequestBodyBytes)));
  };
  for (const auto& [name, server] : document.Servers) checkLimit(server.binding, "server " + name);
  for (const auto& [name, route] : document.ServerRoutes) checkLimit(route.binding, "route " + name);
  if (document.Global) checkLimit(*document.Global, "global config");
}

}  // namespace velquor::config
