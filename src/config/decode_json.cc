#include "config/decode_json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "config/document_keys.h"
#include "config/format.h"
#include "log/json_text.h"

namespace velquor::config {
namespace {

// Both directions use an ordered tree: decoding walks the keys in document order, encoding
// writes them in that order.
using Json = nlohmann::ordered_json;


// ---------------------------------------------------------------------------------------------
// Parsing the first value into a tree.

// A configuration document nests a handful of levels; the bound keeps copying and freeing
// an ignored value from recursing deeply.
constexpr std::size_t kMaxNestingDepth = 256;

// SAX handler for nlohmann's parser that builds the tree of the first value. Unlike nlohmann's
// own tree builder it keeps every member of an object, repeated keys included, in document
// order, and keeps a number with a fraction or an exponent as its source text in a binary value
// (JSON text has no binary values) so that an error can show the number as written.
class TreeBuilder {
 public:
  // The body size is kept so that parse_error can tell a text that ended too early from one with a
  // wrong character.
  TreeBuilder(Json& root, std::size_t bodySize) : root_(root), bodySize_(bodySize) {}

  // Set when a callback stops the parse by returning false, either for a syntax error or for
  // nesting that is too deep.
  std::optional<std::string> error;

  bool null() { return leaf(nullptr); }
  bool boolean(bool value) { return leaf(value); }
  bool number_integer(std::int64_t value) { return leaf(value); }
  bool number_unsigned(std::uint64_t value) { return leaf(value); }
  bool number_float(double /*value*/, const std::string& text) {
    // The parsed double is dropped on purpose: the Decoder reads the number again from this text,
    // and an integer field can quote it, say "1.50", in its error. An integer literal too large
    // for 64 bits also arrives here, since nlohmann falls back to a float for it.
    return leaf(Json::binary(std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  bool string(std::string& value) { return leaf(std::move(value)); }
  bool binary(Json::binary_t& /*value*/) { return true; }  // not produced by JSON text
  bool start_object(std::size_t /*size*/) { return open(Json::object(), "{"); }
  bool key(std::string& key) {
    // The vector push, not ordered_map::emplace, which would merge a repeated key.
    open_.back()->get_ref<Json::object_t&>().emplace_back(std::move(key), nullptr);
    // The null pushed with the key is a placeholder; put overwrites it when the value of this key
    // arrives.
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(Json::array(), "["); }
  bool end_array() { return close(); }

  // A template because nlohmann passes different exception types: a syntax error comes as
  // parse_error, a number too large for a double as out_of_range. The type decides below whether
  // the end-of-text test applies.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& /*token*/, const Exception& e) {
    // The parser counts the end of input as one more character read. For the two bytes "[1" it
    // reports position 3, which is past the size 2, so the message becomes "unexpected EOF".
    if (std::is_same_v<Exception, Json::parse_error> && position > bodySize_) {  // read past the last byte
      error = "unexpected EOF";
    } else {
      // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
      error = e.what();
      if (error->starts_with('[')) error->erase(0, error->find("] ") + 2);
    }
    return false;
  }

 private:
  Json& root_;
  const std::size_t bodySize_;
  std::vector<Json*> open_;  // the objects and arrays being filled, innermost last

  // Stores `value` as the root, the next item of the innermost array or the value of the key
  // just read.
  Json& put(Json&& value) {
    // With nothing open this is the outermost value, so it becomes the root.
    if (open_.empty()) return root_ = std::move(value);
    Json& parent = *open_.back();
    if (parent.is_array()) return parent.get_ref<Json::array_t&>().emplace_back(std::move(value));
    // The innermost container is an object here, and its last member is the one that key just
    // appended.
    return parent.get_ref<Json::object_t&>().back().second = std::move(value);
  }

  bool leaf(Json&& value) {
    put(std::move(value));
    return true;
  }

  bool open(Json&& value, const char* bracket) {
    // Checked before the new container is stored: 256 may be open at once, and the bracket that
    // would open the 257th is refused.
    if (open_.size() == kMaxNestingDepth) {
      error = std::string("invalid character '") + bracket + "' exceeded max depth";
      return false;
    }
    // The pointer stays valid while it is on the stack. A container gets a new child only once its
    // previous child is closed, so a reallocation of its storage moves closed siblings and no
    // value that open_ still points to.
    open_.push_back(&put(std::move(value)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }
};

// Builds the tree of the first value of `body` into `root`; fails with the syntax error.
base::Status parseFirstValue(std::string_view body, Json& root) {
  // A text that is empty or all whitespace has no first value and gets Go's "EOF", which differs
  // from the "unexpected EOF" of a value that breaks off.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return base::fail("EOF");
  // nlohmann's parser skips a byte order mark; Go's refuses it.
  if (body.starts_with("\xEF\xBB\xBF"))
    return base::fail("invalid character '\xC3\xAF' looking for beginning of value");
  // The handler writes straight into root, so after a failure root may hold part of a tree.
  // DecodeJsonDocument drops it in that case. With strict off, text after the first value is not
  // reported as an error.
  TreeBuilder builder(root, body.size());
  if (Json::sax_parse(body.begin(), body.end(), &builder, Json::input_format_t::json, /*strict=*/false))
    return {};
  return base::fail(builder.error ? std::move(*builder.error) : "unexpected EOF");
}

// ---------------------------------------------------------------------------------------------
// Decoding the tree into the records.

// Keys are compared after upper-casing, as Go does: ASCII letters, and the two non-ASCII
// letters whose upper case is ASCII (dotless i, long s).
std::string foldKey(std::string_view key) {
  // For example, "apiVersion" and "APIVERSION" both become "APIVERSION". The two special letters
  // take two bytes in UTF-8 and one after folding, hence the extra step of i; other bytes are
  // copied unchanged.
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (key.substr(i, 2) == "\xC4\xB1") {  // U+0131
      out += 'I';
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F
      out += 'S';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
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

// The record key that `key` names: the one spelled the same, else the one equal after folding.
std::optional<std::string_view> matchKey(std::string_view key, std::span<const std::string_view> keys) {
  // A first pass over all keys gives an exact spelling precedence over a key that is equal only
  // after folding.
  for (std::string_view k : keys)
    if (k == key) return k;
  // Both sides are folded, so "serverroutes" finds "ServerRoutes". What comes back is the spelling
  // of the table, which the field overloads compare against and error messages show.
  const std::string folded = foldKey(key);
  for (std::string_view k : keys)
    if (foldKey(k) == folded) return k;
  return std::nullopt;
}

const char* kindWord(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // Covers signed and unsigned integers, and also the binary values in which TreeBuilder keeps
    // numbers with a fraction or an exponent.
    default: return "number";
  }
}

// The source text of a number kept by TreeBuilder.
std::string floatText(const Json& value) {
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

class Decoder {
 public:
  // Holds the first type error in document order. Decoding goes on after it, so the remaining
  // fields are still filled in.
  std::optional<std::string> firstError;

  void decodeDocument(const Json& value, GlobalSetup& out) {
    // The type name is the one shown in messages; the part after the dot also serves as the record
    // name.
    decode(value, out, "config_models.GlobalSetup");
    // Moved over after the walk, when later entries have had their chance to replace earlier null
    // ones. This happens even if a type error was found.
    out.emptyEntries = std::move(empties_);
  }

 private:
  // Map entries whose value was null, collected by decodeMap under the label of their type and
  // their name.
  std::vector<EmptyEntry> empties_;
  // Where a wrong kind is reported: the innermost record and the keys from the root.
  std::string_view record_;
  // Holds views of table keys and not of the document's spelling. Names of map entries are not
  // pushed, so a path shows "ServerConfigs.TLS" without the name of the server.
  std::vector<std::string_view> path_;

  // A number in place of InsecureSkipVerify within a server's TLS gives "json: cannot unmarshal
  // number into Go struct field ServerTLS.ServerConfigs.TLS.InsecureSkipVerify of type bool":
  // first the innermost record, then the keys from the root.
  void typeError(std::string_view what, std::string_view type) {
    if (firstError) return;
    std::string text = "json: cannot unmarshal " + std::string(what);
    // Both are empty only while the outermost value itself is decoded, for instance when the
    // document is an array.
    if (record_.empty() && path_.empty()) {
      text += " into Go value of type ";
    } else {
      text += " into Go struct field " + std::string(record_);
      for (std::string_view key : path_) text += "." + std::string(key);
      text += " of type ";
    }
    firstError = text + std::string(type);
  }

  void wrongKind(const Json& value, std::string_view type) { typeError(kindWord(value), type); }

  // As in Go, null leaves a plain field as it was and is no error. The same holds for the bool,
  // number and record overloads below.
  void decode(const Json& value, std::string& out, std::string_view type) {
    if (value.is_string()) out = value.get<std::string>();
    else if (!value.is_null()) wrongKind(value, type);
  }

  void decode(const Json& value, bool& out, std::string_view type) {
    if (value.is_boolean()) out = value.get<bool>();
    else if (!value.is_null()) wrongKind(value, type);
  }

  template <class Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  void decode(const Json& value, Int& out, std::string_view type) {
    // The bounds come from the field's own type, so the same code serves integer fields of
    // different widths.
    constexpr auto kMin = std::numeric_limits<Int>::min();
    constexpr auto kMax = std::numeric_limits<Int>::max();
    // This test has to come first, because is_number_integer is also true for unsigned values.
    // nlohmann stores integers without a minus sign as unsigned, so the signed branch deals with
    // the negative ones.
    if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      // For a 32-bit field, 3000000000 is above 2147483647: the error quotes the number, and the
      // field keeps its old value instead of a truncated one.
      if (n > static_cast<std::uint64_t>(kMax)) return typeError("number " + std::to_string(n), type);
      out = static_cast<Int>(n);
    } else if (value.is_number_integer()) {
      const auto n = value.get<std::int64_t>();
      if (n < kMin || n > kMax) return typeError("number " + std::to_string(n), type);
      out = static_cast<Int>(n);
    } else if (value.is_binary()) {
      // A fraction or an exponent is refused even where the value is whole: "1.0" and "1e3" both
      // fail for an integer field, and the error quotes them as written.
      typeError("number " + floatText(value), type);
    } else if (!value.is_null()) {
      wrongKind(value, type);
    }
  }

  void decode(const Json& value, double& out, std::string_view type) {
    // Integers are accepted for a floating-point field; those beyond 2^53 may be rounded to the
    // nearest double.
    if (value.is_number_unsigned()) {
      out = static_cast<double>(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
      out = static_cast<double>(value.get<std::int64_t>());
    } else if (value.is_binary()) {
      const std::string text = floatText(value);
      double parsed = 0;
      // from_chars does not depend on the locale. On out_of_range it leaves parsed unchanged, so
      // the text is read once more with strtod to get the rounded value.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      // Too small rounds to zero or a subnormal (the parser refuses too large).
      if (ec == std::errc::result_out_of_range) parsed = std::strtod(text.c_str(), nullptr);
      out = parsed;
    } else if (!value.is_null()) {
      wrongKind(value, type);
    }
  }

  template <class T>
  void decode(const Json& value, std::optional<T>& out, std::string_view type) {
    // Null makes the field absent again, even if an earlier repeat of the key had set it.
    if (value.is_null()) {
      out.reset();
      return;
    }
    // A value that is already there is kept and decoded into, so a repeated key holding an object
    // merges its members into the earlier one. An empty object still makes the field present,
    // which the encoder then writes as {}.
    if (!out) out.emplace();
    decode(value, *out, type);
  }

  template <class T>
  void decodeList(const Json& value, std::vector<T>& out, std::string_view type, std::string_view elementType) {
    // Null empties the list, as a missing key would leave it in a fresh target.
    if (value.is_null()) return out.clear();
    if (!value.is_array()) return wrongKind(value, type);
    // Items already present are kept by resize and then decoded into. If "Methods" is
    // ["GET","POST"] and a repeat of the key holds [null], the list shrinks to one item, the null
    // leaves it alone, and the result is ["GET"].
    out.resize(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) decode(value[i], out[i], elementType);
  }

  template <class T>
  void decodeMap(const Json& value, std::map<std::string, T>& out, std::string_view type, std::string_view valueType) {
    // Null empties the map. An object, in contrast, adds to what is there, so a repeat of the
    // whole key joins its entries with the earlier ones.
    if (value.is_null()) return out.clear();
    if (!value.is_object()) return wrongKind(value, type);
    for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
      // Each entry starts from a default value and not from the existing one, so a repeated name
      // replaces the earlier entry as a whole; lists and optional records merge instead.
      T decoded{};
      decode(item, decoded, valueType);
      // Types with an empty label are not tracked, and for them this block is not compiled in.
      if constexpr (!kEntryLabel<T>.empty()) {
        // A later entry of the same name replaces an earlier one, empty or not.
        const std::string& name = key;  // structured bindings cannot be captured everywhere
        std::erase_if(empties_, [&](const EmptyEntry& e) { return e.label == kEntryLabel<T> && e.name == name; });
        // A null entry still ends up in the map as a default value. Without this note it could not
        // be told apart from an entry written as {}.
        if (item.is_null()) empties_.push_back({kEntryLabel<T>, key});
      }
      // Stored even if decoding the entry failed; firstError is what marks the result as bad.
      out.insert_or_assign(key, std::move(decoded));
    }
  }

  template <Record T>
  void decode(const Json& value, T& out, std::string_view type) {
    if (value.is_null()) return;
    if (!value.is_object()) return wrongKind(value, type);
    const std::string_view recordName = type.substr(type.find('.') + 1);
    for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
      const auto name = matchKey(key, KeysOf(out));
      if (!name) continue;
      const std::string_view savedRecord = record_;
      record_ = recordName;
      path_.push_back(*name);
      field(*name, item, out);
      path_.pop_back();
      record_ = savedRecord;
    }
  }

  // One field of each record, by its key (one of KeysOf).
  void field(std::string_view key, const Json& v, GlobalSetup& g) {
    // In this and the other field overloads the final else stands for the one remaining key of the
    // table. It is correct only because the record decode passes on nothing but names returned by
    // matchKey.
    if (key == "ApiVersion") decode(v, g.ApiVersion, "string");
    else if (key == "Rules") decode(v, g.Rules, "config_models.RulesRegistry");
    else if (key == "GlobalConfig") decode(v, g.Global, "config_models.RuleBinding");
    else if (key == "ServerConfigs")
      decodeMap(v, g.Servers, "map[types.ServerName]config_models.ServerSetup", "config_models.ServerSetup");
    else if (key == "ServerRoutes")
      decodeMap(v, g.ServerRoutes, "map[types.RouteName]config_models.RouteSetup", "config_models.RouteSetup");
    else decodeMap(v, g.AuthMethods, "map[types.AuthMethodName]config_models.AuthMethod", "config_models.AuthMethod");
  }

  void field(std::string_view key, const Json& v, RulesRegistry& r) {
    if (key == "HeaderRules")
      decodeMap(v, r.HeaderRules, "map[types.RuleName]config_models.HeaderRule", "config_models.HeaderRule");
    else if (key == "ClientIDRules")
      decodeMap(v, r.ClientIDRules, "map[types.RuleName]config_models.ClientIDRule", "config_models.ClientIDRule");
    else if (key == "UsageControlRules")
      decodeMap(v, r.UsageControlRules, "map[types.RuleName]config_models.UsageControlRule",
                "config_models.UsageControlRule");
    else if (key == "AccessLogRules")
      decodeMap(v, r.AccessLogRules, "map[types.RuleName]config_models.AccessLogRule", "config_models.AccessLogRule");
    else if (key == "CORSRules")
      decodeMap(v, r.CORSRules, "map[types.RuleName]config_models.CORSRule", "config_models.CORSRule");
    else if (key == "IPAccessRules")
      decodeMap(v, r.IPAccessRules, "map[types.RuleName]config_models.IPAccessRule", "config_models.IPAccessRule");
    else
      decodeMap(v, r.CompressionRules, "map[types.RuleName]config_models.CompressionRule",
                "config_models.CompressionRule");
  }

  void field(std::string_view key, const Json& v, RuleBinding& b) {
    if (key == "HeaderRule") decode(v, b.HeaderRule, "types.RuleName");
    else if (key == "ClientIDRule") decode(v, b.ClientIDRule, "types.RuleName");
    else if (key == "AccessLogRule") decode(v, b.AccessLogRule, "types.RuleName");
    else if (key == "UsageControlRules") decodeList(v, b.UsageControlRules, "[]types.RuleName", "types.RuleName");
    else if (key == "AuthMethod") decode(v, b.AuthMethod, "types.AuthMethodName");
    else if (key == "CORSRule") decode(v, b.CORSRule, "types.RuleName");
    else if (key == "IPAccessRule") decode(v, b.IPAccessRule, "types.RuleName");
    else if (key == "CompressionRule") decode(v, b.CompressionRule, "types.RuleName");
    else decode(v, b.MaxRequestBodyBytes, "int64");
  }

  // Keys that are not the server's own fall through to the RuleBinding overload at the end. A
  // server key without a branch here would be decoded as AuthMethod, the final else over there.
  void field(std::string_view key, const Json& v, ServerSetup& s) {
    if (key == "ApiVersion") decode(v, s.ApiVersion, "string");
    else if (key == "URL") decode(v, s.URL, "string");
    else if (key == "TLS") decode(v, s.TLS, "config_models.ServerTLS");
    else if (key == "UsageControlMode") decode(v, s.UsageControlMode, "types.UsageControlMode");
    else if (key == "Endpoints")
      decodeList(v, s.Endpoints, "[]config_models.ServerEndpoint", "config_models.ServerEndpoint");
    else if (key == "Discovery") decode(v, s.Discovery, "config_models.ServerDiscovery");
    else if (key == "LoadBalancing") decode(v, s.LoadBalancing, "string");
    else if (key == "HashOn") decode(v, s.HashOn, "string");
    else if (key == "HealthCheck") decode(v, s.HealthCheck, "config_models.ServerHealthCheck");
    else if (key == "Outlier") decode(v, s.Outlier, "config_models.ServerOutlier");
    else if (key == "MaxConnections") decode(v, s.MaxConnections, "int");
    else if (key == "MaxPendingRequests") decode(v, s.MaxPendingRequests, "int");
    else if (key == "MaxRequests") decode(v, s.MaxRequests, "int");
    else if (key == "RetryBudget") decode(v, s.RetryBudget, "config_models.ServerRetryBudget");
    else field(key, v, s.binding);
  }

  void field(std::string_view key, const Json& v, ServerRetryBudget& b) {
    if (key == "Percent") decode(v, b.Percent, "int");
    else decode(v, b.MinConcurrent, "int");
  }

  void field(std::string_view key, const Json& v, ServerEndpoint& e) {
    if (key == "Address") decode(v, e.Address, "string");
    else decode(v, e.Weight, "int");
  }

  // The key is not needed, since this record has a single one.
  void field(std::string_view, const Json& v, ServerDiscovery& d) { decode(v, d.Refresh, "string"); }

  void field(std::string_view key, const Json& v, ServerHealthCheck& h) {
    if (key == "Path") decode(v, h.Path, "string");
    else if (key == "Interval") decode(v, h.Interval, "string");
    else if (key == "Timeout") decode(v, h.Timeout, "string");
    else if (key == "HealthyThreshold") decode(v, h.HealthyThreshold, "int");
    else if (key == "UnhealthyThreshold") decode(v, h.UnhealthyThreshold, "int");
    else decode(v, h.ExpectStatus, "string");
  }

  void field(std::string_view key, const Json& v, ServerOutlier& o) {
    if (key == "ConsecutiveFailures") decode(v, o.ConsecutiveFailures, "int");
    else if (key == "Ejection") decode(v, o.Ejection, "string");
    else decode(v, o.MaxEjectedPercent, "int");
  }

  void field(std::string_view key, const Json& v, ServerTLS& t) {
    if (key == "InsecureSkipVerify") decode(v, t.InsecureSkipVerify, "bool");
    else decode(v, t.CACertFile, "string");
  }

  // Falls through to the binding in the same way as the server overload, so the route's own keys
  // all need a branch before the last line.
  void field(std::string_view key, const Json& v, RouteSetup& r) {
    if (key == "TargetServer") decode(v, r.TargetServer, "types.ServerName");
    else if (key == "PathPattern") decode(v, r.PathPattern, "string");
    else if (key == "RemovePathPatternFromFinalRoute") decode(v, r.RemovePathPatternFromFinalRoute, "bool");
    else if (key == "AddPrefixToFinalRoute") decode(v, r.AddPrefixToFinalRoute, "string");
    else if (key == "UsageControlMode") decode(v, r.UsageControlMode, "types.UsageControlMode");
    else if (key == "Timeout") decode(v, r.Timeout, "string");
    else if (key == "IdleTimeout") decode(v, r.IdleTimeout, "string");
    else if (key == "Retries") decode(v, r.Retries, "config_models.RouteRetries");
    else field(key, v, r.binding);
  }

  void field(std::string_view key, const Json& v, RouteRetries& r) {
    if (key == "Attempts") decode(v, r.Attempts, "int");
    else if (key == "PerTryTimeout") decode(v, r.PerTryTimeout, "string");
    else if (key == "On") decodeList(v, r.On, "[]string", "string");
    else if (key == "Methods") decodeList(v, r.Methods, "[]string", "string");
    else decode(v, r.Backoff, "config_models.RouteBackoff");
  }

  void field(std::string_view key, const Json& v, RouteBackoff& b) {
    if (key == "Base") decode(v, b.Base, "string");
    else decode(v, b.Max, "string");
  }

  void field(std::string_view key, const Json& v, HeaderRule& h) {
    if (key == "Mode") decode(v, h.Mode, "types.HeaderCollectionMode");
    else if (key == "CustomHeadersList") decodeList(v, h.CustomHeadersList, "[]string", "string");
    else if (key == "Remove") decodeList(v, h.Remove, "[]string", "string");
    else if (key == "Set") decodeMap(v, h.Set, "map[string]string", "string");
    else if (key == "ForwardAuthorization") decode(v, h.ForwardAuthorization, "bool");
    else if (key == "ForwardCookies") decode(v, h.ForwardCookies, "bool");
    else decode(v, h.PreserveHost, "bool");
  }

  void field(std::string_view key, const Json& v, ClientIDRule& c) {
    if (key == "Modes") decodeList(v, c.Modes, "[]types.ClientIDCollectionMode", "types.ClientIDCollectionMode");
    else if (key == "CookieCustomValue") decode(v, c.CookieCustomValue, "string");
    else if (key == "HeaderCustomValue") decode(v, c.HeaderCustomValue, "string");
    else decode(v, c.QueryStringCustomValue, "string");
  }

  void field(std::string_view key, const Json& v, UsageControlRule& u) {
    if (key == "LimitType") decode(v, u.LimitType, "types.UsageLimitType");
    else if (key == "RequestCount") decode(v, u.RequestCount, "int");
    else if (key == "WindowTime") decode(v, u.TimeWindow, "string");
    else if (key == "ReportHeaders") decode(v, u.ReportHeaders, "bool");
    else decode(v, u.Burst, "int");
  }

  void field(std::string_view key, const Json& v, CORSRule& c) {
    if (key == "AllowOrigins") decodeList(v, c.AllowOrigins, "[]string", "string");
    else if (key == "AllowMethods") decodeList(v, c.AllowMethods, "[]string", "string");
    else if (key == "AllowHeaders") decodeList(v, c.AllowHeaders, "[]string", "string");
    else if (key == "ExposeHeaders") decodeList(v, c.ExposeHeaders, "[]string", "string");
    else if (key == "AllowCredentials") decode(v, c.AllowCredentials, "bool");
    else decode(v, c.MaxAge, "int");
  }

  void field(std::string_view key, const Json& v, IPAccessRule& r) {
    if (key == "Allow") decodeList(v, r.Allow, "[]string", "string");
    else decodeList(v, r.Deny, "[]string", "string");
  }

  void field(std::string_view key, const Json& v, CompressionRule& c) {
    if (key == "Encodings") decodeList(v, c.Encodings, "[]string", "string");
    else if (key == "MinBytes") decode(v, c.MinBytes, "int64");
    else decodeList(v, c.ContentTypes, "[]string", "string");
  }

  void field(std::string_view key, const Json& v, AccessLogRule& a) {
    if (key == "Enabled") decode(v, a.Enabled, "bool");
    else if (key == "Methods") decodeList(v, a.Methods, "[]string", "string");
    else if (key == "ExcludePathPatterns") decodeList(v, a.ExcludePathPatterns, "[]string", "string");
    else if (key == "StatusCodes") decodeList(v, a.StatusCodes, "[]int", "int");
    else if (key == "MinStatus") decode(v, a.MinStatus, "int");
    else if (key == "MinLatencyMs") decode(v, a.MinLatencyMs, "float64");
    else decode(v, a.SampleRate, "float64");
  }

  void field(std::string_view key, const Json& v, AuthMethod& m) {
    if (key == "Mode") decode(v, m.Mode, "types.Mode");
    else if (key == "SigningMethod") decode(v, m.SigningMethod, "types.SigningMethod");
    else if (key == "HeaderName") decode(v, m.HeaderName, "string");
    else if (key == "KeyRef") decode(v, m.KeyRef, "string");
    else if (key == "Issuer") decode(v, m.Issuer, "string");
    else if (key == "Audience") decode(v, m.Audience, "string");
    else if (key == "IdClaimName") decode(v, m.IdClaimName, "string");
    else if (key == "RefuseOnMissing") decode(v, m.RefuseOnMissing, "bool");
    else if (key == "RefuseOnExpired") decode(v, m.RefuseOnExpired, "bool");
    else decode(v, m.CACertFile, "string");
  }
};

// ---------------------------------------------------------------------------------------------
// Encoding: the document is built as an ordered tree, then written out in Go's notation.

Json text(const std::string& s) { return Json(s); }

// Takes any vector whose items can be bound to a std::string, so name and mode lists share it.
template <class T>
Json texts(const std::vector<T>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

// Adds the binding's keys to an object the caller has already started, which is how they come to
// sit inline in servers and routes. Empty names and lists are left out, so an explicit "" encodes
// the same as a missing key.
void putBinding(Json& out, const RuleBinding& b) {
  if (!b.HeaderRule.empty()) out["HeaderRule"] = b.HeaderRule;
  if (!b.ClientIDRule.empty()) out["ClientIDRule"] = b.ClientIDRule;
  if (!b.AccessLogRule.empty()) out["AccessLogRule"] = b.AccessLogRule;
  if (!b.UsageControlRules.empty()) out["UsageControlRules"] = texts(b.UsageControlRules);
  if (!b.AuthMethod.empty()) out["AuthMethod"] = b.AuthMethod;
}

// The edge-policy binding keys, written after a record's own keys.
void putEdgeBinding(Json& out, const RuleBinding& b) {
  if (!b.CORSRule.empty()) out["CORSRule"] = b.CORSRule;
  if (!b.IPAccessRule.empty()) out["IPAccessRule"] = b.IPAccessRule;
  if (!b.CompressionRule.empty()) out["CompressionRule"] = b.CompressionRule;
  if (b.MaxRequestBodyBytes) out["MaxRequestBodyBytes"] = *b.MaxRequestBodyBytes;
}

Json toJson(const RuleBinding& b) {
  Json out = Json::object();
  putBinding(out, b);
  putEdgeBinding(out, b);
  return out;
}

Json toJson(const ServerTLS& t) {
  Json out = Json::object();
  if (t.InsecureSkipVerify) out["InsecureSkipVerify"] = true;
  if (t.CACertFile) out["CACertFile"] = *t.CACertFile;
  return out;
}

Json toJson(const ServerSetup& s) {
  Json out = Json::object();
  if (s.ApiVersion) out["ApiVersion"] = *s.ApiVersion;
  out["URL"] = s.URL;
  if (s.TLS) out["TLS"] = toJson(*s.TLS);
  out["UsageControlMode"] = text(s.UsageControlMode);
  putBinding(out, s.binding);
  if (!s.Endpoints.empty()) {
    Json& endpoints = out["Endpoints"] = Json::array();
    for (const auto& e : s.Endpoints) {
      Json endpoint = Json::object();
      endpoint["Address"] = e.Address;
      if (e.Weight) endpoint["Weight"] = *e.Weight;
      endpoints.push_back(std::move(endpoint));
    }
  }
  if (s.Discovery) {
    Json& discovery = out["Discovery"] = Json::object();
    if (s.Discovery->Refresh) discovery["Refresh"] = *s.Discovery->Refresh;
  }
  if (!s.LoadBalancing.empty()) out["LoadBalancing"] = s.LoadBalancing;
  if (!s.HashOn.empty()) out["HashOn"] = s.HashOn;
  if (const auto& h = s.HealthCheck) {
    Json& check = out["HealthCheck"] = Json::object();
    check["Path"] = h->Path;
    if (h->Interval) check["Interval"] = *h->Interval;
    if (h->Timeout) check["Timeout"] = *h->Timeout;
    if (h->HealthyThreshold) check["HealthyThreshold"] = *h->HealthyThreshold;
    if (h->UnhealthyThreshold) check["UnhealthyThreshold"] = *h->UnhealthyThreshold;
    if (h->ExpectStatus) check["ExpectStatus"] = *h->ExpectStatus;
  }
  if (const auto& o = s.Outlier) {
    Json& outlier = out["Outlier"] = Json::object();
    if (o->ConsecutiveFailures) outlier["ConsecutiveFailures"] = *o->ConsecutiveFailures;
    if (o->Ejection) outlier["Ejection"] = *o->Ejection;
    if (o->MaxEjectedPercent) outlier["MaxEjectedPercent"] = *o->MaxEjectedPercent;
  }
  if (s.MaxConnections) out["MaxConnections"] = *s.MaxConnections;
  if (s.MaxPendingRequests) out["MaxPendingRequests"] = *s.MaxPendingRequests;
  if (s.MaxRequests) out["MaxRequests"] = *s.MaxRequests;
  if (const auto& b = s.RetryBudget) {
    Json& budget = out["RetryBudget"] = Json::object();
    if (b->Percent) budget["Percent"] = *b->Percent;
    if (b->MinConcurrent) budget["MinConcurrent"] = *b->MinConcurrent;
  }
  putEdgeBinding(out, s.binding);
  return out;
}

Json toJson(const RouteSetup& r) {
  Json out = Json::object();
  out["TargetServer"] = r.TargetServer;
  out["PathPattern"] = r.PathPattern;
  out["RemovePathPatternFromFinalRoute"] = r.RemovePathPatternFromFinalRoute;
  out["AddPrefixToFinalRoute"] = r.AddPrefixToFinalRoute;
  out["UsageControlMode"] = text(r.UsageControlMode);
  putBinding(out, r.binding);
  if (r.Timeout) out["Timeout"] = *r.Timeout;
  if (r.IdleTimeout) out["IdleTimeout"] = *r.IdleTimeout;
  if (const auto& retries = r.Retries) {
    Json& o = out["Retries"] = Json::object();
    if (retries->Attempts) o["Attempts"] = *retries->Attempts;
    if (retries->PerTryTimeout) o["PerTryTimeout"] = *retries->PerTryTimeout;
    if (!retries->On.empty()) o["On"] = texts(retries->On);
    if (!retries->Methods.empty()) o["Methods"] = texts(retries->Methods);
    if (const auto& b = retries->Backoff) {
      Json& backoff = o["Backoff"] = Json::object();
      if (b->Base) backoff["Base"] = *b->Base;
      if (b->Max) backoff["Max"] = *b->Max;
    }
  }
  putEdgeBinding(out, r.binding);
  return out;
}

Json toJson(const HeaderRule& h) {
  Json out = Json::object();
  out["Mode"] = text(h.Mode);
  if (!h.CustomHeadersList.empty()) out["CustomHeadersList"] = texts(h.CustomHeadersList);
  if (!h.Remove.empty()) out["Remove"] = texts(h.Remove);
  if (!h.Set.empty()) {
    Json set = Json::object();
    // The map iterates in byte order of the names, so the order of the headers in the document has
    // no effect on the output.
    for (const auto& [name, value] : h.Set) set[name] = value;
    out["Set"] = std::move(set);
  }
  // The two Forward settings are written when present, false included, while PreserveHost appears
  // only when it is true.
  if (h.ForwardAuthorization) out["ForwardAuthorization"] = *h.ForwardAuthorization;
  if (h.ForwardCookies) out["ForwardCookies"] = *h.ForwardCookies;
  if (h.PreserveHost) out["PreserveHost"] = true;
  return out;
}

Json toJson(const ClientIDRule& c) {
  Json out = Json::object();
  if (!c.Modes.empty()) out["Modes"] = texts(c.Modes);
  if (c.CookieCustomValue) out["CookieCustomValue"] = *c.CookieCustomValue;
  if (c.HeaderCustomValue) out["HeaderCustomValue"] = *c.HeaderCustomValue;
  if (c.QueryStringCustomValue) out["QueryStringCustomValue"] = *c.QueryStringCustomValue;
  return out;
}

Json toJson(const UsageControlRule& u) {
  Json out = Json::object();
  out["LimitType"] = text(u.LimitType);
  out["RequestCount"] = u.RequestCount;
  out["WindowTime"] = u.TimeWindow ? Json(*u.TimeWindow) : Json(nullptr);
  if (u.ReportHeaders) out["ReportHeaders"] = *u.ReportHeaders;
  if (u.Burst) out["Burst"] = *u.Burst;
  return out;
}

Json toJson(const CORSRule& c) {
  Json out = Json::object();
  if (!c.AllowOrigins.empty()) out["AllowOrigins"] = texts(c.AllowOrigins);
  if (!c.AllowMethods.empty()) out["AllowMethods"] = texts(c.AllowMethods);
  if (!c.AllowHeaders.empty()) out["AllowHeaders"] = texts(c.AllowHeaders);
  if (!c.ExposeHeaders.empty()) out["ExposeHeaders"] = texts(c.ExposeHeaders);
  if (c.AllowCredentials) out["AllowCredentials"] = *c.AllowCredentials;
  if (c.MaxAge) out["MaxAge"] = *c.MaxAge;
  return out;
}

Json toJson(const IPAccessRule& r) {
  Json out = Json::object();
  if (!r.Allow.empty()) out["Allow"] = texts(r.Allow);
  if (!r.Deny.empty()) out["Deny"] = texts(r.Deny);
  return out;
}

Json toJson(const CompressionRule& c) {
  Json out = Json::object();
  if (!c.Encodings.empty()) out["Encodings"] = texts(c.Encodings);
  if (c.MinBytes) out["MinBytes"] = *c.MinBytes;
  if (!c.ContentTypes.empty()) out["ContentTypes"] = texts(c.ContentTypes);
  return out;
}

Json toJson(const AccessLogRule& a) {
  Json out = Json::object();
  if (a.Enabled) out["Enabled"] = *a.Enabled;
  if (!a.Methods.empty()) out["Methods"] = texts(a.Methods);
  if (!a.ExcludePathPatterns.empty()) out["ExcludePathPatterns"] = texts(a.ExcludePathPatterns);
  if (!a.StatusCodes.empty()) out["StatusCodes"] = a.StatusCodes;
  // Zero counts as not set for MinStatus and MinLatencyMs and is left out. SampleRate is tested
  // for presence instead, so a rate of 0 is written.
  if (a.MinStatus != 0) out["MinStatus"] = a.MinStatus;
  if (a.MinLatencyMs != 0) out["MinLatencyMs"] = a.MinLatencyMs;
  if (a.SampleRate) out["SampleRate"] = *a.SampleRate;
  return out;
}

// All keys but CACertFile are written even when empty or false.
Json toJson(const AuthMethod& m) {
  Json out = Json::object();
  out["Mode"] = text(m.Mode);
  out["SigningMethod"] = text(m.SigningMethod);
  out["HeaderName"] = m.HeaderName;
  out["KeyRef"] = m.KeyRef;
  out["Issuer"] = m.Issuer;
  out["Audience"] = m.Audience;
  out["IdClaimName"] = m.IdClaimName;
  out["RefuseOnMissing"] = m.RefuseOnMissing;
  out["RefuseOnExpired"] = m.RefuseOnExpired;
  if (m.CACertFile) out["CACertFile"] = *m.CACertFile;
  return out;
}

// Writes nothing for an empty map, so {} and a missing key encode alike. Entries come out sorted
// by name, which makes the text independent of their order in the document.
template <class T>
void putMap(Json& out, const char* key, const std::map<std::string, T>& entries) {
  if (entries.empty()) return;
  Json map = Json::object();
  for (const auto& [name, value] : entries) map[name] = toJson(value);
  out[key] = std::move(map);
}

Json toJson(const RulesRegistry& r) {
  Json out = Json::object();
  putMap(out, "HeaderRules", r.HeaderRules);
  putMap(out, "ClientIDRules", r.ClientIDRules);
  putMap(out, "UsageControlRules", r.UsageControlRules);
  putMap(out, "AccessLogRules", r.AccessLogRules);
  putMap(out, "CORSRules", r.CORSRules);
  putMap(out, "IPAccessRules", r.IPAccessRules);
  putMap(out, "CompressionRules", r.CompressionRules);
  return out;
}

Json toJson(const GlobalSetup& g) {
  Json out = Json::object();
  out["ApiVersion"] = g.ApiVersion;
  // A missing Rules is written as null, while one that is present but empty becomes {}.
  // GlobalConfig is left out when it is missing.
  out["Rules"] = g.Rules ? toJson(*g.Rules) : Json(nullptr);
  if (g.Global) out["GlobalConfig"] = toJson(*g.Global);
  putMap(out, "ServerConfigs", g.Servers);
  putMap(out, "ServerRoutes", g.ServerRoutes);
  putMap(out, "AuthMethods", g.AuthMethods);
  return out;
}

void writeString(std::string& out, const std::string& s) { log::AppendJsonText(out, s, /*htmlSafe=*/true); }

// Shortest text that reads back as the same number: fixed notation, exponent notation below
// 1e-6 and from 1e21 on ("1e-7", "1e+21").
void writeFloat(std::string& out, double f) {
  // JSON has no form for NaN or the infinities. Encoding does not fail on them; CheckJsonEncodable
  // is the function that reports them.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  AppendShortestNumber(out, f, -6, 21, 1);
}

// Writes the tree without spaces or line breaks. It recurses once per nesting level, and the depth
// is bounded by the shape of the records that toJson handles.
void write(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(j.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(j.get<std::uint64_t>()); break;
    case Json::value_t::number_float: writeFloat(out, j.get<double>()); break;
    case Json::value_t::string: writeString(out, j.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : j) {
        if (!first) out += ',';
        first = false;
        write(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : j.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        write(out, value);
      }
      out += '}';
      break;
    }
    // Reached for null. The binary values of the decoding tree do not occur here, because the
    // toJson overloads create none.
    default: out += "null"; break;
  }
}

// Fails when `f` has no JSON form.
base::Status checkFloat(double f) {
  if (std::isnan(f)) return base::fail("json: unsupported value: NaN");
  if (std::isinf(f)) return base::fail(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  return {};
}

}  // namespace

// A syntax error returns before target is touched. A type error does not: by then the other fields
// have been written, so a caller that gets a failure should not use target as a whole document.
base::Status DecodeJsonDocument(std::string_view body, GlobalSetup& target) {
  Json value;
  if (auto parsed = parseFirstValue(body, value); !parsed) return parsed;
  // Made anew for each document, because the first error and the list of empty entries belong to a
  // single run.
  Decoder decoder;
  decoder.decodeDocument(value, target);
  if (decoder.firstError) return base::fail(std::move(*decoder.firstError));
  return {};
}

// The noted empty entries are not part of the output: a null entry is encoded from its default
// value, just like {}.
std::string EncodeJsonDocument(const GlobalSetup& setup) {
  std::string out;
  write(out, toJson(setup));
  return out;
}

// Looks at the two numbers that are decoded as float64, both in access log rules. The first bad
// one in order of rule name is returned. A floating-point field added to another record needs a
// check here too.
base::Status CheckJsonEncodable(const GlobalSetup& setup) {
  if (!setup.Rules) return {};
  for (const auto& [name, rule] : setup.Rules->AccessLogRules) {
    if (auto status = checkFloat(rule.MinLatencyMs); !status) return status;
    if (rule.SampleRate)
      if (auto status = checkFloat(*rule.SampleRate); !status) return status;
  }
  return {};
}

// Hashes the encoded form and not the original text, so whitespace, key case and key order in the
// source do not matter. A null entry and a {} entry of the same name give the same fingerprint as
// well.
std::string DocumentFingerprint(const GlobalSetup& setup, std::size_t bytes) {
  return base::sha256Hex(EncodeJsonDocument(setup), bytes);
}

std::string ConfigFingerprint(const GlobalSetup& setup) {
  if (!CheckJsonEncodable(setup)) return "unknown";
  std::string hash = DocumentFingerprint(setup, 6);
  return hash.empty() ? "unknown" : hash;
}

}  // namespace velquor::config
