#include "config/decode_yaml.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/document_keys.h"
#include "config/format.h"
#include "config/read_file_in_root.h"

namespace velquor::config {
namespace {

// yaml-cpp hands out a tag written as "!!int" in its long form, "tag:yaml.org,2002:int"; tagOf
// cuts this prefix off again.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Thrown inside the decoder when aliases expand the document far beyond its own size.
struct ExcessiveAliasing {};

// yaml-cpp counts lines from zero, people from one. The result 0 means that the node has no
// position, and problemsFinding then leaves the "line" prefix out.
int lineOf(const YAML::Node& n) {
  const YAML::Mark mark = n.Mark();
  return mark.is_null() ? 0 : mark.line + 1;
}

// Reads an optional sign, then decimal, 0x or 0o digits: "-0x10" gives -16, while "010" is decimal
// ten. `out` is written only on success, so callers may pass a field they want kept on failure.
bool parseInt(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    base = text[1] == 'x' ? 16 : 8;
    text.remove_prefix(2);
  }
  // Catches an empty text and a lone sign. A bare "0x" is too short for the prefix test above, so
  // it is read as decimal and fails at the "x".
  if (text.empty()) return false;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // from_chars stops at the first character it cannot use, so the end must be compared too;
  // otherwise "12ab" would pass as 12. It takes no sign for an unsigned target, which also rejects
  // "+-5".
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive one: -9223372036854775808 is
  // accepted, 9223372036854775808 is not.
  if (magnitude > kMax + (negative ? 1 : 0)) return false;
  // The negation is done on the unsigned value, where wrapping is defined; negating the smallest
  // int64 as a signed number would overflow.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Compares against ASCII digits directly, so the result does not depend on the locale and bytes
// above 127 are no special case, as they would be for std::isdigit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, or one of the infinity and NaN forms.
bool parseFloat(std::string_view text, double& out) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Infinity is compared without its sign, NaN below with it: "-.inf" is a number, whereas "-.nan"
  // matches neither form and fails the digit test further down.
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  size_t i = 0, intDigits = 0, fracDigits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++intDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++fracDigits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and ".e5" do not.
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t expDigits = 0;
    while (i < body.size() && isDigit(body[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  // The whole text must have matched before strtod sees it, because strtod itself also takes hex
  // floats, words such as "infinity" and a valid start followed by other text.
  if (i != body.size()) return false;
  std::string copy(text);  // strtod needs a terminated string
  out = std::strtod(copy.c_str(), nullptr);
  return true;
}

bool isTrue(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool isFalse(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }
// Kept apart from isTrue because tagOf does not count these words as booleans: a plain "on" is
// text to it, and only the bool decoder gives it a truth value.
bool isYesOrOn(std::string_view s) { return s == "yes" || s == "Yes" || s == "YES" || s == "on" || s == "On" || s == "ON"; }
bool isNoOrOff(std::string_view s) { return s == "no" || s == "No" || s == "NO" || s == "off" || s == "Off" || s == "OFF"; }

// The YAML tag of a node in its short form ("!!str", "!!int", "!!map"...): explicit tags
// as written, plain scalars resolved by the core schema, quoted scalars as text.
std::string tagOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Scalar: break;
    default: return "!!null";
  }
  // yaml-cpp marks a plain scalar with the tag "?" and a quoted one with "!". So a quoted "5" is
  // "!!str" here, a plain 5 goes on to be resolved by its text, and a tag outside the core prefix
  // is returned unchanged.
  const std::string& tag = n.Tag();
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  if (tag != "?") return tag == "!" ? "!!str" : tag;
  const std::string& text = n.Scalar();
  std::int64_t i;
  double f;
  // The order matters, since the float pattern also matches whole numbers: 12 must be tried as an
  // integer first. An integer beyond 64 bits, such as 9223372036854775808, fails parseInt and so
  // ends up as "!!float".
  if (isTrue(text) || isFalse(text)) return "!!bool";
  if (parseInt(text, i)) return "!!int";
  if (parseFloat(text, f)) return "!!float";
  return "!!str";
}

// The value as a wrong-kind message shows it: at most 10 characters, else the first 7 and "...".
std::string shortened(const std::string& value) {
  // `cut` becomes the byte offset where the eighth character starts, so a multi-byte character is
  // never split. "abcdefghijk" has 11 characters and becomes "abcdefg...", while a text of 10 is
  // shown whole.
  size_t chars = 0, cut = value.size();
  for (size_t i = 0; i < value.size(); ++i) {
    if ((static_cast<unsigned char>(value[i]) & 0xc0) == 0x80) continue;  // inside a UTF-8 sequence
    if (chars == 7) cut = i;
    ++chars;
  }
  return chars > 10 ? value.substr(0, cut) + "..." : value;
}

template <class T>
concept Record = std::is_same_v<T, GlobalSetup> || std::is_same_v<T, RulesRegistry> || std::is_same_v<T, RuleBinding> ||
                 std::is_same_v<T, ServerSetup> || std::is_same_v<T, ServerTLS> || std::is_same_v<T, RouteSetup> ||
                 std::is_same_v<T, HeaderRule> || std::is_same_v<T, ClientIDRule> ||
                 std::is_same_v<T, UsageControlRule> || std::is_same_v<T, AccessLogRule> || std::is_same_v<T, AuthMethod> ||
                 std::is_same_v<T, ServerEndpoint> || std::is_same_v<T, ServerDiscovery> ||
                 std::is_same_v<T, ServerHealthCheck> || std::is_same_v<T, ServerOutlier> ||
                 std::is_same_v<T, RouteRetries> || std::is_same_v<T, RouteBackoff> ||
                 std::is_same_v<T, ServerRetryBudget> || std::is_same_v<T, CORSRule> ||
                 std::is_same_v<T, IPAccessRule> || std::is_same_v<T, CompressionRule>;

class Decoder {
 public:
  // A text of 1000 bytes gets 8 * 1000 + 4096 = 12096 units; the fixed part leaves room for very
  // short documents.
  explicit Decoder(size_t textSize) : budget_(8 * textSize + 4096) {}

  // In the order of the walk; an empty list after decodeDocument means that the document fits the
  // model.
  std::vector<YamlProblem> problems;

  // A null root resets `out` to a fresh GlobalSetup, whereas a map touches only the fields it
  // names. The empty entries are stored last, because that reset would otherwise wipe them.
  void decodeDocument(const YAML::Node& root, GlobalSetup& out) {
    decode(root, out, "config_models.GlobalSetup");
    out.emptyEntries = std::move(empties_);
  }

 private:
  size_t budget_;
  std::vector<EmptyEntry> empties_;

  // Every node visited and every byte copied costs one unit; without aliases a document
  // never uses more than a few units per byte of its text.
  void spend(size_t units) {
    // Tested before the subtraction, as the unsigned budget would wrap around to a huge value
    // instead of going below zero.
    if (units > budget_) throw ExcessiveAliasing{};
    budget_ -= units;
  }

  // Shows the value for scalars alone: "cannot construct !!str `abc` into int", but "cannot
  // construct !!map into int". The field being decoded is not changed here.
  void wrongKind(const YAML::Node& n, std::string_view type) {
    std::string value = n.IsScalar() ? " `" + shortened(n.Scalar()) + "`" : "";
    problems.push_back({lineOf(n), fmt::format("cannot construct {}{} into {}", tagOf(n), value, type)});
  }

  // Texts, named texts and enumerations: any scalar is taken as written.
  void decode(const YAML::Node& n, std::string& out, std::string_view type) {
    spend(1);
    if (n.IsNull()) return out.clear();
    if (!n.IsScalar()) return wrongKind(n, type);
    // Charged before the copy: a long text behind an anchor costs its full length at each alias,
    // which is how repeated copies run into the limit.
    spend(n.Scalar().size());
    out = n.Scalar();
  }

  void decode(const YAML::Node& n, bool& out, std::string_view type) {
    spend(1);
    if (n.IsNull()) {
      out = false;
      return;
    }
    if (!n.IsScalar()) return wrongKind(n, type);
    const std::string& text = n.Scalar();
    // Plain yes/no and on/off are also read as booleans where a boolean is expected.
    const bool plain = n.Tag() == "?";
    // The word must be plain or carry an explicit "!!bool" tag, so a quoted "true" is refused. Yes
    // and no, on and off need the plain form: `yes` is read as true, `!!bool yes` is a wrong kind.
    if (plain || tagOf(n) == "!!bool") {
      if (isTrue(text) || (plain && isYesOrOn(text))) {
        out = true;
        return;
      }
      if (isFalse(text) || (plain && isNoOrOff(text))) {
        out = false;
        return;
      }
    }
    wrongKind(n, type);
  }

  // Leaves bool to its own overload, which would otherwise compete with this one, as bool is an
  // integral type too.
  template <class Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  void decode(const YAML::Node& n, Int& out, std::string_view type) {
    spend(1);
    if (n.IsNull()) {
      out = 0;
      return;
    }
    std::int64_t value = 0;
    // The tag test refuses a quoted "5" and a fraction such as 1.0 before anything is parsed. The
    // limits of Int are checked on the 64-bit value, since the cast below could silently change a
    // number that does not fit.
    if (!n.IsScalar() || tagOf(n) != "!!int" || !parseInt(n.Scalar(), value) ||
        value < std::numeric_limits<Int>::min() || value > std::numeric_limits<Int>::max())
      return wrongKind(n, type);
    out = static_cast<Int>(value);
  }

  void decode(const YAML::Node& n, double& out, std::string_view type) {
    spend(1);
    if (n.IsNull()) {
      out = 0;
      return;
    }
    // Whole numbers are valid for a float field, and going through parseInt also covers hex: 250
    // gives 250.0 and 0x10 gives 16.0. An explicit `!!float 5` takes the second branch.
    std::int64_t whole = 0;
    const std::string tag = n.IsScalar() ? tagOf(n) : "";
    if (tag == "!!int" && parseInt(n.Scalar(), whole)) {
      out = static_cast<double>(whole);
    } else if (tag != "!!float" || !parseFloat(n.Scalar(), out)) {
      wrongKind(n, type);
    }
  }

  template <class T>
  void decode(const YAML::Node& n, std::optional<T>& out, std::string_view type) {
    if (n.IsNull()) {
      spend(1);
      out.reset();
      return;
    }
    // The value is created fresh before decoding, so nothing of an earlier value shines through.
    // After a wrong kind the optional is present with its default, but the noted problem makes the
    // whole decoding fail. The nested call charges the node, which is why only the null case pays
    // here.
    decode(n, out.emplace(), type);
  }

  template <class T>
  void decodeList(const YAML::Node& n, std::vector<T>& out, std::string_view elementType) {
    spend(1);
    // Cleared before the kind is looked at, so a list replaces the earlier content rather than
    // adding to it, and a wrong kind leaves it empty. A null element still adds an entry with an
    // empty value.
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) return wrongKind(n, fmt::format("[]{}", elementType));
    for (const auto& item : n) decode(item, out.emplace_back(), elementType);
  }

  template <class T>
  void decodeMap(const YAML::Node& n, std::map<std::string, T>& out, std::string_view keyType,
                 std::string_view valueType) {
    spend(1);
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsMap()) return wrongKind(n, fmt::format("map[{}]{}", keyType, valueType));
    // A repeated key is noted as a problem, yet the loop goes on with it so that faults inside the
    // later value are reported as well.
    checkRepeatedKeys(n);
    for (const auto& entry : n) {
      std::string key;
      decode(entry.first, key, keyType);
      T value{};
      decode(entry.second, value, valueType);
      // Value types with a label also record which names had a null value, because after decoding
      // such an entry looks the same as one with default fields. With "a" first null and then a
      // map, the first pass adds the name and the second removes it.
      if constexpr (!kEntryLabel<T>.empty()) {
        // A later entry of the same name replaces an earlier one, empty or not.
        std::erase_if(empties_, [&](const EmptyEntry& e) { return e.label == kEntryLabel<T> && e.name == key; });
        if (entry.second.IsNull()) empties_.push_back({kEntryLabel<T>, key});
      }
      // Has to come after the block above, which still needs the key that is moved from here.
      out.insert_or_assign(std::move(key), std::move(value));
    }
  }

  // A record: every key must be one of its keys (KeysOf) and name one of its fields.
  template <Record T>
  void decode(const YAML::Node& n, T& out, std::string_view type) {
    spend(1);
    if (n.IsNull()) {
      out = T{};
      return;
    }
    if (!n.IsMap()) return wrongKind(n, type);
    checkRepeatedKeys(n);
    for (const auto& entry : n) {
      if (!entry.first.IsScalar() && !entry.first.IsNull()) {
        wrongKind(entry.first, "string");
        continue;
      }
      const std::string& key = entry.first.Scalar();
      if (!IsKeyOf(key, KeysOf(out)) || !field(key, entry.second, out))
        problems.push_back({lineOf(entry.first), fmt::format("field {} not found in type {}", key, type)});
    }
  }

  void checkRepeatedKeys(const YAML::Node& n) {
    // The views point into texts owned by the node tree, which `n` keeps alive for the duration of
    // the call.
    std::unordered_map<std::string_view, int> firstLine;
    for (const auto& entry : n) {
      if (!entry.first.IsScalar() && !entry.first.IsNull()) continue;
      auto [it, inserted] = firstLine.try_emplace(entry.first.Scalar(), lineOf(entry.first));
      if (!inserted)
        problems.push_back({lineOf(entry.first),
                            fmt::format("mapping key {} already defined at line {}", quote(it->first), it->second)});
    }
  }

  // The fields of each record, by key; false for a key the record does not have.
  bool field(std::string_view key, const YAML::Node& v, GlobalSetup& g) {
    if (key == "ApiVersion") decode(v, g.ApiVersion, "string");
    else if (key == "Rules") decode(v, g.Rules, "config_models.RulesRegistry");
    else if (key == "GlobalConfig") decode(v, g.Global, "config_models.RuleBinding");
    else if (key == "ServerConfigs") decodeMap(v, g.Servers, "types.ServerName", "config_models.ServerSetup");
    else if (key == "ServerRoutes") decodeMap(v, g.ServerRoutes, "types.RouteName", "config_models.RouteSetup");
    else if (key == "AuthMethods") decodeMap(v, g.AuthMethods, "types.AuthMethodName", "config_models.AuthMethod");
    else return false;
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, RulesRegistry& r) {
    if (key == "HeaderRules") decodeMap(v, r.HeaderRules, "types.RuleName", "config_models.HeaderRule");
    else if (key == "ClientIDRules") decodeMap(v, r.ClientIDRules, "types.RuleName", "config_models.ClientIDRule");
    else if (key == "UsageControlRules")
      decodeMap(v, r.UsageControlRules, "types.RuleName", "config_models.UsageControlRule");
    else if (key == "AccessLogRules") decodeMap(v, r.AccessLogRules, "types.RuleName", "config_models.AccessLogRule");
    else if (key == "CORSRules") decodeMap(v, r.CORSRules, "types.RuleName", "config_models.CORSRule");
    else if (key == "IPAccessRules") decodeMap(v, r.IPAccessRules, "types.RuleName", "config_models.IPAccessRule");
    else if (key == "CompressionRules")
      decodeMap(v, r.CompressionRules, "types.RuleName", "config_models.CompressionRule");
    else return false;
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, RuleBinding& b) {
    if (key == "HeaderRule") decode(v, b.HeaderRule, "types.RuleName");
    else if (key == "ClientIDRule") decode(v, b.ClientIDRule, "types.RuleName");
    else if (key == "AccessLogRule") decode(v, b.AccessLogRule, "types.RuleName");
    else if (key == "UsageControlRules") decodeList(v, b.UsageControlRules, "types.RuleName");
    else if (key == "AuthMethod") decode(v, b.AuthMethod, "types.AuthMethodName");
    else if (key == "CORSRule") decode(v, b.CORSRule, "types.RuleName");
    else if (key == "IPAccessRule") decode(v, b.IPAccessRule, "types.RuleName");
    else if (key == "CompressionRule") decode(v, b.CompressionRule, "types.RuleName");
    else if (key == "MaxRequestBodyBytes") decode(v, b.MaxRequestBodyBytes, "int64");
    else return false;
    return true;
  }

  // Keys that are not a server's own are handed to its binding, so HeaderRule stands beside URL
  // without a level of its own. A new server key that shares a name with a binding key would hide
  // the latter.
  bool field(std::string_view key, const YAML::Node& v, ServerSetup& s) {
    if (key == "ApiVersion") decode(v, s.ApiVersion, "string");
    else if (key == "URL") decode(v, s.URL, "string");
    else if (key == "TLS") decode(v, s.TLS, "config_models.ServerTLS");
    else if (key == "UsageControlMode") decode(v, s.UsageControlMode, "types.UsageControlMode");
    else if (key == "Endpoints") decodeList(v, s.Endpoints, "config_models.ServerEndpoint");
    else if (key == "Discovery") decode(v, s.Discovery, "config_models.ServerDiscovery");
    else if (key == "LoadBalancing") decode(v, s.LoadBalancing, "string");
    else if (key == "HashOn") decode(v, s.HashOn, "string");
    else if (key == "HealthCheck") decode(v, s.HealthCheck, "config_models.ServerHealthCheck");
    else if (key == "Outlier") decode(v, s.Outlier, "config_models.ServerOutlier");
    else if (key == "MaxConnections") decode(v, s.MaxConnections, "int");
    else if (key == "MaxPendingRequests") decode(v, s.MaxPendingRequests, "int");
    else if (key == "MaxRequests") decode(v, s.MaxRequests, "int");
    else if (key == "RetryBudget") decode(v, s.RetryBudget, "config_models.ServerRetryBudget");
    else return field(key, v, s.binding);
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, ServerRetryBudget& b) {
    if (key == "Percent") decode(v, b.Percent, "int");
    else if (key == "MinConcurrent") decode(v, b.MinConcurrent, "int");
    else return false;
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, ServerEndpoint& e) {
    if (key == "Address") decode(v, e.Address, "string");
    else if (key == "Weight") decode(v, e.Weight, "int");
    else return false;
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, ServerDiscovery& d) {
    if (key == "Refresh") decode(v, d.Refresh, "string");
    else return false;
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, ServerHealthCheck& h) {
    if (key == "Path") decode(v, h.Path, "string");
    else if (key == "Interval") decode(v, h.Interval, "string");
    else if (key == "Timeout") decode(v, h.Timeout, "string");
    else if (key == "HealthyThreshold") decode(v, h.HealthyThreshold, "int");
    else if (key == "UnhealthyThreshold") decode(v, h.UnhealthyThreshold, "int");
    else if (key == "ExpectStatus") decode(v, h.ExpectStatus, "string");
    else return false;
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, ServerOutlier& o) {
    if (key == "ConsecutiveFailures") decode(v, o.ConsecutiveFailures, "int");
    else if (key == "Ejection") decode(v, o.Ejection, "string");
    else if (key == "MaxEjectedPercent") decode(v, o.MaxEjectedPercent, "int");
    else return false;
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, ServerTLS& t) {
    if (key == "InsecureSkipVerify") decode(v, t.InsecureSkipVerify, "bool");
    else if (key == "CACertFile") decode(v, t.CACertFile, "string");
    else return false;
    return true;
  }

  // Falls back to the route's binding in the same way as for a server. Timeout and IdleTimeout are
  // kept as text here; decoding does not check that they are durations.
  bool field(std::string_view key, const YAML::Node& v, RouteSetup& r) {
    if (key == "TargetServer") decode(v, r.TargetServer, "types.ServerName");
    else if (key == "PathPattern") decode(v, r.PathPattern, "string");
    else if (key == "RemovePathPatternFromFinalRoute") decode(v, r.RemovePathPatternFromFinalRoute, "bool");
    else if (key == "AddPrefixToFinalRoute") decode(v, r.AddPrefixToFinalRoute, "string");
    else if (key == "UsageControlMode") decode(v, r.UsageControlMode, "types.UsageControlMode");
    else if (key == "Timeout") decode(v, r.Timeout, "string");
    else if (key == "IdleTimeout") decode(v, r.IdleTimeout, "string");
    else if (key == "Retries") decode(v, r.Retries, "config_models.RouteRetries");
    else return field(key, v, r.binding);
    return true;
  }

  // A single word for On or Methods is a wrong kind, as decodeList takes nothing but a sequence or
  // null.
  bool field(std::string_view key, const YAML::Node& v, RouteRetries& r) {
    if (key == "Attempts") decode(v, r.Attempts, "int");
    else if (key == "PerTryTimeout") decode(v, r.PerTryTimeout, "string");
    else if (key == "On") decodeList(v, r.On, "string");
    else if (key == "Methods") decodeList(v, r.Methods, "string");
    else if (key == "Backoff") decode(v, r.Backoff, "config_models.RouteBackoff");
    else return false;
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, RouteBackoff& b) {
    if (key == "Base") decode(v, b.Base, "string");
    else if (key == "Max") decode(v, b.Max, "string");
    else return false;
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, HeaderRule& h) {
    if (key == "Mode") decode(v, h.Mode, "types.HeaderCollectionMode");
    else if (key == "CustomHeadersList") decodeList(v, h.CustomHeadersList, "string");
    else if (key == "Remove") decodeList(v, h.Remove, "string");
    else if (key == "Set") decodeMap(v, h.Set, "string", "string");
    else if (key == "ForwardAuthorization") decode(v, h.ForwardAuthorization, "bool");
    else if (key == "ForwardCookies") decode(v, h.ForwardCookies, "bool");
    else if (key == "PreserveHost") decode(v, h.PreserveHost, "bool");
    else return false;
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, ClientIDRule& c) {
    if (key == "Modes") decodeList(v, c.Modes, "types.ClientIDCollectionMode");
    else if (key == "CookieCustomValue") decode(v, c.CookieCustomValue, "string");
    else if (key == "HeaderCustomValue") decode(v, c.HeaderCustomValue, "string");
    else if (key == "QueryStringCustomValue") decode(v, c.QueryStringCustomValue, "string");
    else return false;
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, UsageControlRule& u) {
    if (key == "LimitType") decode(v, u.LimitType, "types.UsageLimitType");
    else if (key == "RequestCount") decode(v, u.RequestCount, "int");
    else if (key == "WindowTime") decode(v, u.TimeWindow, "string");
    else if (key == "ReportHeaders") decode(v, u.ReportHeaders, "bool");
    else if (key == "Burst") decode(v, u.Burst, "int");
    else return false;
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, CORSRule& c) {
    if (key == "AllowOrigins") decodeList(v, c.AllowOrigins, "string");
    else if (key == "AllowMethods") decodeList(v, c.AllowMethods, "string");
    else if (key == "AllowHeaders") decodeList(v, c.AllowHeaders, "string");
    else if (key == "ExposeHeaders") decodeList(v, c.ExposeHeaders, "string");
    else if (key == "AllowCredentials") decode(v, c.AllowCredentials, "bool");
    else if (key == "MaxAge") decode(v, c.MaxAge, "int");
    else return false;
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, IPAccessRule& r) {
    if (key == "Allow") decodeList(v, r.Allow, "string");
    else if (key == "Deny") decodeList(v, r.Deny, "string");
    else return false;
    return true;
  }

  bool field(std::string_view key, const YAML::Node& v, CompressionRule& c) {
    if (key == "Encodings") decodeList(v, c.Encodings, "string");
    else if (key == "MinBytes") decode(v, c.MinBytes, "int64");
    else if (key == "ContentTypes") decodeList(v, c.ContentTypes, "string");
    else return false;
    return true;
  }

  // The two float fields accept whole numbers too, and no range is checked here: a SampleRate of 7
  // decodes without a problem.
  bool field(std::string_view key, const YAML::Node& v, AccessLogRule& a) {
    if (key == "Enabled") decode(v, a.Enabled, "bool");
    else if (key == "Methods") decodeList(v, a.Methods, "string");
    else if (key == "ExcludePathPatterns") decodeList(v, a.ExcludePathPatterns, "string");
    else if (key == "StatusCodes") decodeList(v, a.StatusCodes, "int");
    else if (key == "MinStatus") decode(v, a.MinStatus, "int");
    else if (key == "MinLatencyMs") decode(v, a.MinLatencyMs, "float64");
    else if (key == "SampleRate") decode(v, a.SampleRate, "float64");
    else return false;
    return true;
  }

  // KeyRef and CACertFile are stored as written; decoding neither looks up a key nor opens a file.
  bool field(std::string_view key, const YAML::Node& v, AuthMethod& m) {
    if (key == "Mode") decode(v, m.Mode, "types.Mode");
    else if (key == "SigningMethod") decode(v, m.SigningMethod, "types.SigningMethod");
    else if (key == "HeaderName") decode(v, m.HeaderName, "string");
    else if (key == "KeyRef") decode(v, m.KeyRef, "string");
    else if (key == "Issuer") decode(v, m.Issuer, "string");
    else if (key == "Audience") decode(v, m.Audience, "string");
    else if (key == "IdClaimName") decode(v, m.IdClaimName, "string");
    else if (key == "RefuseOnMissing") decode(v, m.RefuseOnMissing, "bool");
    else if (key == "RefuseOnExpired") decode(v, m.RefuseOnExpired, "bool");
    else if (key == "CACertFile") decode(v, m.CACertFile, "string");
    else return false;
    return true;
  }
};

Finding problemsFinding(std::vector<YamlProblem> problems) {
  std::string message = "yaml: unmarshal errors:";
  for (const auto& p : problems) {
    message += "\n  ";
    if (p.line > 0) message += fmt::format("line {}: ", p.line);
    message += p.message;
  }
  return Finding{std::move(message), nullptr, std::move(problems)};
}

// Counts the documents of a stream. yaml-cpp's LoadAll never returns on some malformed
// streams (one that starts with ","): this loop stops as soon as the parser makes no
// progress and reports that as a syntax error.
class DocumentCounter final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {
    ++documents;
    ++events;
  }
  void OnDocumentEnd() override { ++events; }
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { ++events; }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { ++events; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { ++events; }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    ++events;
  }
  void OnSequenceEnd() override { ++events; }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override { ++events; }
  void OnMapEnd() override { ++events; }

  std::size_t documents = 0;
  // Raised by each callback that stands for content or structure; the loop in countDocuments
  // compares it before and after a call to see whether the parser moved.
  std::size_t events = 0;
};

// Number of documents in `text`, counting at most two.
std::size_t countDocuments(const std::string& text) {
  std::stringstream input(text);
  YAML::Parser parser(input);
  DocumentCounter counter;
  for (;;) {
    const std::size_t before = counter.events;
    if (!parser.HandleNextDocument(counter)) break;
    // Without this the loop would spin forever on such a stream. The exception has no position, so
    // the resulting message names no line.
    if (counter.events == before) throw YAML::ParserException(YAML::Mark::null_mark(), "did not find expected node content");
    // Two are enough to know that there are too many. Documents after the second are not parsed,
    // so syntax errors in them go unnoticed.
    if (counter.documents > 1) break;
  }
  return counter.documents;
}

}  // namespace

// Reports the first failure in this order: syntax errors met while counting, an empty stream,
// problems in the first document, then a second document. `target` is untouched in the first two
// cases.
base::StatusOf<Finding> DecodeYamlStrict(std::string_view text, GlobalSetup& target) {
  try {
    const std::string owned(text);
    const std::size_t documents = countDocuments(owned);
    if (documents == 0) return base::failWith(Finding{"yaml: no documents in stream"});

    Decoder decoder(text.size());
    decoder.decodeDocument(YAML::Load(owned), target);
    if (!decoder.problems.empty()) return base::failWith(problemsFinding(std::move(decoder.problems)));
    // Asked last, so that problems in the first document take precedence over the complaint about
    // a second one. YAML::Load reads just the first document.
    if (documents > 1) {
      // A decoder entry without a line, so that the check reports it as a YAML problem.
      std::string message = "yaml: expected single document, found multiple";
      return base::failWith(Finding{message, nullptr, {YamlProblem{0, message}}});
    }
    return {};
  } catch (const ExcessiveAliasing&) {
    // ExcessiveAliasing has no base class, so the std::exception handler below would not catch it.
    return base::failWith(Finding{"yaml: document contains excessive aliasing"});
  } catch (const YAML::Exception& e) {
    // YAML::Exception derives from std::exception and must be handled before it, or the position
    // would be lost. `msg` is the bare text, while what() already has yaml-cpp's own position
    // prefix.
    if (e.mark.is_null()) return base::failWith(Finding{"yaml: " + e.msg, nullptr, {YamlProblem{0, e.msg}}});
    const int line = e.mark.line + 1;
    return base::failWith(Finding{fmt::format("yaml: line {}: {}", line, e.msg), nullptr, {YamlProblem{line, e.msg}}});
  } catch (const std::exception& e) {
    return base::failWith(Finding{std::string("yaml: ") + e.what()});
  }
}

// A file that cannot be read gives a Finding with the read error's message and no YAML problems,
// and `target` stays as it was.
base::StatusOf<Finding> ReadYamlFileStrictInRoot(std::string_view folder, std::string_view name,
                                                 GlobalSetup& target) {
  FileContent file = ReadFileInRoot(folder, name);
  if (!file.ok()) return base::failWith(Finding{std::move(file.error().message)});
  return DecodeYamlStrict(*file, target);
}

ParseResult ParseConfigFromYamlFilesInRoot(std::string_view folder, std::string_view name, bool collectWarnings) {
  return GatewayConfigParser::ParseFromYamlFiles(folder, name, collectWarnings);
}

}  // namespace velquor::config
