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

namespace velquor::config {
namespace {

// ---------------------------------------------------------------------------------------------
// Finding the first value. A byte-at-a-time state machine that checks the syntax and reports
// the problem the way Go's scanner does.

constexpr std::size_t kMaxNestingDepth = 10000;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// A byte as a syntax error shows it: between single quotes, escaped like a Go string literal
// of the character with that code point.
std::string quoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  std::string out = "'";
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c <= 0xA0 || c == 0xAD) {  // not printable
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    appendUtf8(out, c);
  }
  return out + "'";
}

class Scanner {
 public:
  enum class Result { kContinue, kEndBefore, kEndAfter, kError };

  // Feeds one byte. kEndBefore: the value ended just before this byte; kEndAfter: with it.
  Result step(unsigned char c) {
    for (;;) {
      switch (state_) {
        case State::kBeginValueOrEmpty:
          if (isSpace(c)) return Result::kContinue;
          if (c == ']') {
            state_ = State::kEndValue;
            continue;
          }
          state_ = State::kBeginValue;
          continue;
        case State::kBeginValue:
          if (isSpace(c)) return Result::kContinue;
          switch (c) {
            case '{': state_ = State::kBeginStringOrEmpty; return push(c, Context::kObjectKey);
            case '[': state_ = State::kBeginValueOrEmpty; return push(c, Context::kArrayValue);
            case '"': state_ = State::kInString; return Result::kContinue;
            case '-': state_ = State::kNeg; return Result::kContinue;
            case '0': state_ = State::kZero; return Result::kContinue;
            case 't': return startLiteral("true");
            case 'f': return startLiteral("false");
            case 'n': return startLiteral("null");
            default: break;
          }
          if (c >= '1' && c <= '9') {
            state_ = State::kOne;
            return Result::kContinue;
          }
          return error(c, "looking for beginning of value");
        case State::kBeginStringOrEmpty:
          if (isSpace(c)) return Result::kContinue;
          if (c == '}') {
            stack_.back() = Context::kObjectValue;
            state_ = State::kEndValue;
            continue;
          }
          state_ = State::kBeginString;
          continue;
        case State::kBeginString:
          if (isSpace(c)) return Result::kContinue;
          if (c == '"') {
            state_ = State::kInString;
            return Result::kContinue;
          }
          return error(c, "looking for beginning of object key string");
        case State::kEndValue:
          if (stack_.empty()) return Result::kEndBefore;
          if (isSpace(c)) return Result::kContinue;
          switch (stack_.back()) {
            case Context::kObjectKey:
              if (c == ':') {
                stack_.back() = Context::kObjectValue;
                state_ = State::kBeginValue;
                return Result::kContinue;
              }
              return error(c, "after object key");
            case Context::kObjectValue:
              if (c == ',') {
                stack_.back() = Context::kObjectKey;
                state_ = State::kBeginString;
                return Result::kContinue;
              }
              if (c == '}') return pop();
              return error(c, "after object key:value pair");
            case Context::kArrayValue:
              if (c == ',') {
                state_ = State::kBeginValue;
                return Result::kContinue;
              }
              if (c == ']') return pop();
              return error(c, "after array element");
          }
          return error(c, "after array element");
        case State::kInString:
          if (c == '"') {
            state_ = State::kEndValue;
            return Result::kContinue;
          }
          if (c == '\\') {
            state_ = State::kInStringEsc;
            return Result::kContinue;
          }
          if (c < 0x20) return error(c, "in string literal");
          return Result::kContinue;
        case State::kInStringEsc:
          switch (c) {
            case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
              state_ = State::kInString;
              return Result::kContinue;
            case 'u':
              state_ = State::kInStringEscU;
              hexLeft_ = 4;
              return Result::kContinue;
            default: return error(c, "in string escape code");
          }
        case State::kInStringEscU:
          if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
          if (--hexLeft_ == 0) state_ = State::kInString;
          return Result::kContinue;
        case State::kNeg:
          if (c == '0') {
            state_ = State::kZero;
            return Result::kContinue;
          }
          if (c >= '1' && c <= '9') {
            state_ = State::kOne;
            return Result::kContinue;
          }
          return error(c, "in numeric literal");
        case State::kOne:
          if (isDigit(c)) return Result::kContinue;
          state_ = State::kZero;
          continue;
        case State::kZero:
          if (c == '.') {
            state_ = State::kDot;
            return Result::kContinue;
          }
          if (c == 'e' || c == 'E') {
            state_ = State::kExp;
            return Result::kContinue;
          }
          state_ = State::kEndValue;
          continue;
        case State::kDot:
          if (!isDigit(c)) return error(c, "after decimal point in numeric literal");
          state_ = State::kDotDigits;
          return Result::kContinue;
        case State::kDotDigits:
          if (isDigit(c)) return Result::kContinue;
          if (c == 'e' || c == 'E') {
            state_ = State::kExp;
            return Result::kContinue;
          }
          state_ = State::kEndValue;
          continue;
        case State::kExp:
          if (c == '+' || c == '-') {
            state_ = State::kExpSign;
            return Result::kContinue;
          }
          state_ = State::kExpSign;
          continue;
        case State::kExpSign:
          if (!isDigit(c)) return error(c, "in exponent of numeric literal");
          state_ = State::kExpDigits;
          return Result::kContinue;
        case State::kExpDigits:
          if (isDigit(c)) return Result::kContinue;
          state_ = State::kEndValue;
          continue;
        case State::kLiteral:
          if (c != static_cast<unsigned char>(literal_[literalPos_])) {
            return error(c, std::string("in literal ") + std::string(literal_) + " (expecting " +
                                quoteChar(literal_[literalPos_]) + ")");
          }
          if (++literalPos_ == literal_.size()) state_ = State::kEndValue;
          return Result::kContinue;
        case State::kError: return Result::kError;
      }
    }
  }

  const std::string& errorText() const { return error_; }

 private:
  enum class State {
    kBeginValue, kBeginValueOrEmpty, kBeginStringOrEmpty, kBeginString, kEndValue,
    kInString, kInStringEsc, kInStringEscU,
    kNeg, kOne, kZero, kDot, kDotDigits, kExp, kExpSign, kExpDigits,
    kLiteral, kError,
  };
  enum class Context : std::uint8_t { kObjectKey, kObjectValue, kArrayValue };

  Result push(unsigned char c, Context context) {
    stack_.push_back(context);
    if (stack_.size() > kMaxNestingDepth) return error(c, "exceeded max depth");
    return Result::kContinue;
  }

  Result pop() {
    stack_.pop_back();
    if (stack_.empty()) return Result::kEndAfter;
    state_ = State::kEndValue;
    return Result::kContinue;
  }

  Result startLiteral(std::string_view literal) {
    literal_ = literal;
    literalPos_ = 1;
    state_ = State::kLiteral;
    return Result::kContinue;
  }

  Result error(unsigned char c, std::string_view where) {
    state_ = State::kError;
    error_ = "invalid character " + quoteChar(c) + " " + std::string(where);
    return Result::kError;
  }

  State state_ = State::kBeginValue;
  std::vector<Context> stack_;
  int hexLeft_ = 0;
  std::string_view literal_;
  std::size_t literalPos_ = 0;
  std::string error_;
};

// The first value of `body` (without the white space before it), or the syntax error.
std::optional<std::string> findFirstValue(std::string_view body, std::string_view& value) {
  Scanner scanner;
  std::size_t begin = 0;
  while (begin < body.size() && isSpace(body[begin])) ++begin;
  for (std::size_t i = 0; i < body.size(); ++i) {
    switch (scanner.step(static_cast<unsigned char>(body[i]))) {
      case Scanner::Result::kContinue: break;
      case Scanner::Result::kEndBefore: value = body.substr(begin, i - begin); return std::nullopt;
      case Scanner::Result::kEndAfter: value = body.substr(begin, i + 1 - begin); return std::nullopt;
      case Scanner::Result::kError: return scanner.errorText();
    }
  }
  // At the end of the body a number or literal may be complete: a blank tells.
  if (scanner.step(' ') == Scanner::Result::kEndBefore) {
    value = body.substr(begin);
    return std::nullopt;
  }
  return begin < body.size() ? "unexpected EOF" : "EOF";
}

// ---------------------------------------------------------------------------------------------
// Reading a value already known to be valid JSON.

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8SequenceLength(std::string_view s) {
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0xC2 || c0 > 0xF4) return 0;
  const std::size_t length = c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
  if (s.size() < length) return 0;
  unsigned char low = 0x80, high = 0xBF;
  if (c0 == 0xE0) low = 0xA0;
  if (c0 == 0xED) high = 0x9F;
  if (c0 == 0xF0) low = 0x90;
  if (c0 == 0xF4) high = 0x8F;
  const auto c1 = static_cast<unsigned char>(s[1]);
  if (c1 < low || c1 > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 || c > 0xBF) return 0;
  }
  return length;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Kind kind() {
    skipSpace();
    switch (s_[p_]) {
      case 'n': return Kind::kNull;
      case 't': case 'f': return Kind::kBool;
      case '"': return Kind::kString;
      case '[': return Kind::kArray;
      case '{': return Kind::kObject;
      default: return Kind::kNumber;
    }
  }

  bool readBool() {
    skipSpace();
    const bool value = s_[p_] == 't';
    p_ += value ? 4 : 5;
    return value;
  }

  std::string_view readNumber() {
    skipSpace();
    const std::size_t begin = p_;
    while (p_ < s_.size() && isScalarChar(s_[p_])) ++p_;
    return s_.substr(begin, p_ - begin);
  }

  // Escapes resolved; invalid UTF-8 and unpaired surrogates become U+FFFD.
  std::string readString() {
    skipSpace();
    std::string out;
    ++p_;  // opening quote
    for (;;) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c == '\\') {
        const char escape = s_[p_ + 1];
        p_ += 2;
        switch (escape) {
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': appendUtf8(out, readEscapedRune()); break;
          default: out += escape; break;  // '"', '\\', '/'
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++p_;
        continue;
      }
      const std::size_t length = utf8SequenceLength(s_.substr(p_));
      if (length == 0) {
        out += "\xEF\xBF\xBD";
        ++p_;
      } else {
        out.append(s_.substr(p_, length));
        p_ += length;
      }
    }
  }

  // Any value, nested ones without recursion.
  void skip() {
    std::size_t depth = 0;
    do {
      skipSpace();
      const char c = s_[p_];
      if (c == '{' || c == '[') {
        ++depth;
        ++p_;
      } else if (c == '}' || c == ']') {
        --depth;
        ++p_;
      } else if (c == ',' || c == ':') {
        ++p_;
      } else if (c == '"') {
        skipString();
      } else {
        while (p_ < s_.size() && isScalarChar(s_[p_])) ++p_;
      }
    } while (depth > 0);
  }

  // Objects and arrays: enter(), then next...() until it returns false.
  void enter() {
    skipSpace();
    ++p_;
  }

  bool nextMember(std::string& key) {
    if (!nextItem()) return false;
    key = readString();
    skipSpace();
    ++p_;  // ':'
    return true;
  }

  bool nextItem() {
    skipSpace();
    if (s_[p_] == '}' || s_[p_] == ']') {
      ++p_;
      return false;
    }
    if (s_[p_] == ',') ++p_;
    return true;
  }

 private:
  static bool isScalarChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
  }

  void skipSpace() {
    while (p_ < s_.size() && isSpace(s_[p_])) ++p_;
  }

  void skipString() {
    ++p_;
    while (s_[p_] != '"') p_ += s_[p_] == '\\' ? 2 : 1;
    ++p_;
  }

  // The value of the four hex digits at `at`.
  long hex4(std::size_t at) const {
    long value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = s_[at + i];
      value = value * 16 + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
  }

  // After "\u": the rune, a surrogate pair combined, an unpaired surrogate as U+FFFD.
  char32_t readEscapedRune() {
    const long first = hex4(p_);
    p_ += 4;
    if (first < 0xD800 || first > 0xDFFF) return static_cast<char32_t>(first);
    if (first < 0xDC00 && s_.substr(p_, 2) == "\\u") {
      const long second = hex4(p_ + 2);
      if (second >= 0xDC00 && second <= 0xDFFF) {
        p_ += 6;
        return static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
      }
    }
    return 0xFFFD;
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Decoding into the records.

// Keys are compared after upper-casing, as Go does: ASCII letters, and the two non-ASCII
// letters whose upper case is ASCII (dotless i, long s).
std::string foldKey(std::string_view key) {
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
                 std::is_same_v<T, UsageControlRule> || std::is_same_v<T, AccessLogRule> || std::is_same_v<T, AuthMethod>;

// The keys of each record, in document order.
constexpr std::string_view kGlobalSetupKeys[] = {"ApiVersion", "Rules", "GlobalConfig", "ServerConfigs", "ServerRoutes",
                                                 "AuthMethods"};
constexpr std::string_view kRulesRegistryKeys[] = {"HeaderRules", "ClientIDRules", "UsageControlRules", "AccessLogRules"};
constexpr std::string_view kRuleBindingKeys[] = {"HeaderRule", "ClientIDRule", "AccessLogRule", "UsageControlRules",
                                                 "AuthMethod"};
constexpr std::string_view kServerSetupKeys[] = {"ApiVersion",    "URL",          "TLS",
                                                 "UsageControlMode", "HeaderRule", "ClientIDRule",
                                                 "AccessLogRule", "UsageControlRules", "AuthMethod"};
constexpr std::string_view kServerTLSKeys[] = {"InsecureSkipVerify", "CACertFile"};
constexpr std::string_view kRouteSetupKeys[] = {"TargetServer",     "PathPattern",     "RemovePathPatternFromFinalRoute",
                                                "AddPrefixToFinalRoute", "UsageControlMode", "HeaderRule",
                                                "ClientIDRule",     "AccessLogRule",   "UsageControlRules",
                                                "AuthMethod"};
constexpr std::string_view kHeaderRuleKeys[] = {"Mode", "CustomHeadersList", "Remove", "Set", "ForwardAuthorization",
                                                "ForwardCookies", "PreserveHost"};
constexpr std::string_view kClientIDRuleKeys[] = {"Modes", "CookieCustomValue", "HeaderCustomValue",
                                                  "QueryStringCustomValue"};
constexpr std::string_view kUsageControlRuleKeys[] = {"LimitType", "RequestCount", "WindowTime"};
constexpr std::string_view kAccessLogRuleKeys[] = {"Enabled",   "Methods",      "ExcludePathPatterns", "StatusCodes",
                                                   "MinStatus", "MinLatencyMs", "SampleRate"};
constexpr std::string_view kAuthMethodKeys[] = {"Mode",     "SigningMethod", "HeaderName",      "KeyRef",         "Issuer",
                                                "Audience", "IdClaimName",   "RefuseOnMissing", "RefuseOnExpired"};

std::span<const std::string_view> keysOf(const GlobalSetup&) { return kGlobalSetupKeys; }
std::span<const std::string_view> keysOf(const RulesRegistry&) { return kRulesRegistryKeys; }
std::span<const std::string_view> keysOf(const RuleBinding&) { return kRuleBindingKeys; }
std::span<const std::string_view> keysOf(const ServerSetup&) { return kServerSetupKeys; }
std::span<const std::string_view> keysOf(const ServerTLS&) { return kServerTLSKeys; }
std::span<const std::string_view> keysOf(const RouteSetup&) { return kRouteSetupKeys; }
std::span<const std::string_view> keysOf(const HeaderRule&) { return kHeaderRuleKeys; }
std::span<const std::string_view> keysOf(const ClientIDRule&) { return kClientIDRuleKeys; }
std::span<const std::string_view> keysOf(const UsageControlRule&) { return kUsageControlRuleKeys; }
std::span<const std::string_view> keysOf(const AccessLogRule&) { return kAccessLogRuleKeys; }
std::span<const std::string_view> keysOf(const AuthMethod&) { return kAuthMethodKeys; }

// The record key that `key` names: the one spelled the same, else the one equal after folding.
std::optional<std::string_view> matchKey(std::string_view key, std::span<const std::string_view> keys) {
  for (std::string_view k : keys)
    if (k == key) return k;
  const std::string folded = foldKey(key);
  for (std::string_view k : keys)
    if (foldKey(k) == folded) return k;
  return std::nullopt;
}

const char* kindWord(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

class Decoder {
 public:
  explicit Decoder(std::string_view value) : in_(value) {}

  std::optional<std::string> firstError;

  void decodeDocument(GlobalSetup& out) { decode(out, "config_models.GlobalSetup"); }

 private:
  Reader in_;
  // Where a wrong kind is reported: the innermost record and the keys from the root.
  std::string_view record_;
  std::vector<std::string_view> path_;

  void typeError(std::string_view what, std::string_view type) {
    if (firstError) return;
    std::string text = "json: cannot unmarshal " + std::string(what);
    if (record_.empty() && path_.empty()) {
      text += " into Go value of type ";
    } else {
      text += " into Go struct field " + std::string(record_);
      for (std::string_view key : path_) text += "." + std::string(key);
      text += " of type ";
    }
    firstError = text + std::string(type);
  }

  void wrongKind(Kind kind, std::string_view type) {
    typeError(kindWord(kind), type);
    in_.skip();
  }

  void decode(std::string& out, std::string_view type) {
    const Kind kind = in_.kind();
    if (kind == Kind::kString) out = in_.readString();
    else if (kind == Kind::kNull) in_.skip();
    else wrongKind(kind, type);
  }

  void decode(bool& out, std::string_view type) {
    const Kind kind = in_.kind();
    if (kind == Kind::kBool) out = in_.readBool();
    else if (kind == Kind::kNull) in_.skip();
    else wrongKind(kind, type);
  }

  template <class Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  void decode(Int& out, std::string_view type) {
    const Kind kind = in_.kind();
    if (kind == Kind::kNull) return in_.skip();
    if (kind != Kind::kNumber) return wrongKind(kind, type);
    const std::string_view text = in_.readNumber();
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < std::numeric_limits<Int>::min() ||
        value > std::numeric_limits<Int>::max())
      return typeError("number " + std::string(text), type);
    out = static_cast<Int>(value);
  }

  void decode(double& out, std::string_view type) {
    const Kind kind = in_.kind();
    if (kind == Kind::kNull) return in_.skip();
    if (kind != Kind::kNumber) return wrongKind(kind, type);
    const std::string_view text = in_.readNumber();
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // Too small rounds to zero or a subnormal; too large does not fit.
      value = std::strtod(std::string(text).c_str(), nullptr);
      if (std::isinf(value)) return typeError("number " + std::string(text), type);
    }
    out = value;
  }

  template <class T>
  void decode(std::optional<T>& out, std::string_view type) {
    if (in_.kind() == Kind::kNull) {
      in_.skip();
      out.reset();
      return;
    }
    if (!out) out.emplace();
    decode(*out, type);
  }

  template <class T>
  void decodeList(std::vector<T>& out, std::string_view type, std::string_view elementType) {
    const Kind kind = in_.kind();
    if (kind == Kind::kNull) {
      in_.skip();
      out.clear();
      return;
    }
    if (kind != Kind::kArray) return wrongKind(kind, type);
    in_.enter();
    std::size_t count = 0;
    for (; in_.nextItem(); ++count) {
      if (count == out.size()) out.emplace_back();
      decode(out[count], elementType);
    }
    out.resize(count);
  }

  template <class T>
  void decodeMap(std::map<std::string, T>& out, std::string_view type, std::string_view valueType) {
    const Kind kind = in_.kind();
    if (kind == Kind::kNull) {
      in_.skip();
      out.clear();
      return;
    }
    if (kind != Kind::kObject) return wrongKind(kind, type);
    in_.enter();
    std::string key;
    while (in_.nextMember(key)) {
      T value{};
      decode(value, valueType);
      out.insert_or_assign(key, std::move(value));
    }
  }

  template <Record T>
  void decode(T& out, std::string_view type) {
    const Kind kind = in_.kind();
    if (kind == Kind::kNull) return in_.skip();
    if (kind != Kind::kObject) return wrongKind(kind, type);
    const std::string_view recordName = type.substr(type.find('.') + 1);
    in_.enter();
    std::string key;
    while (in_.nextMember(key)) {
      const auto name = matchKey(key, keysOf(out));
      if (!name) {
        in_.skip();
        continue;
      }
      const std::string_view savedRecord = record_;
      record_ = recordName;
      path_.push_back(*name);
      field(*name, out);
      path_.pop_back();
      record_ = savedRecord;
    }
  }

  // One field of each record, by its key (one of keysOf).
  void field(std::string_view key, GlobalSetup& g) {
    if (key == "ApiVersion") decode(g.ApiVersion, "string");
    else if (key == "Rules") decode(g.Rules, "config_models.RulesRegistry");
    else if (key == "GlobalConfig") decode(g.Global, "config_models.RuleBinding");
    else if (key == "ServerConfigs")
      decodeMap(g.Servers, "map[types.ServerName]config_models.ServerSetup", "config_models.ServerSetup");
    else if (key == "ServerRoutes")
      decodeMap(g.ServerRoutes, "map[types.RouteName]config_models.RouteSetup", "config_models.RouteSetup");
    else decodeMap(g.AuthMethods, "map[types.AuthMethodName]config_models.AuthMethod", "config_models.AuthMethod");
  }

  void field(std::string_view key, RulesRegistry& r) {
    if (key == "HeaderRules")
      decodeMap(r.HeaderRules, "map[types.RuleName]config_models.HeaderRule", "config_models.HeaderRule");
    else if (key == "ClientIDRules")
      decodeMap(r.ClientIDRules, "map[types.RuleName]config_models.ClientIDRule", "config_models.ClientIDRule");
    else if (key == "UsageControlRules")
      decodeMap(r.UsageControlRules, "map[types.RuleName]config_models.UsageControlRule",
                "config_models.UsageControlRule");
    else decodeMap(r.AccessLogRules, "map[types.RuleName]config_models.AccessLogRule", "config_models.AccessLogRule");
  }

  void field(std::string_view key, RuleBinding& b) {
    if (key == "HeaderRule") decode(b.HeaderRule, "types.RuleName");
    else if (key == "ClientIDRule") decode(b.ClientIDRule, "types.RuleName");
    else if (key == "AccessLogRule") decode(b.AccessLogRule, "types.RuleName");
    else if (key == "UsageControlRules") decodeList(b.UsageControlRules, "[]types.RuleName", "types.RuleName");
    else decode(b.AuthMethod, "types.AuthMethodName");
  }

  void field(std::string_view key, ServerSetup& s) {
    if (key == "ApiVersion") decode(s.ApiVersion, "string");
    else if (key == "URL") decode(s.URL, "string");
    else if (key == "TLS") decode(s.TLS, "config_models.ServerTLS");
    else if (key == "UsageControlMode") decode(s.UsageControlMode, "types.UsageControlMode");
    else field(key, s.binding);
  }

  void field(std::string_view key, ServerTLS& t) {
    if (key == "InsecureSkipVerify") decode(t.InsecureSkipVerify, "bool");
    else decode(t.CACertFile, "string");
  }

  void field(std::string_view key, RouteSetup& r) {
    if (key == "TargetServer") decode(r.TargetServer, "types.ServerName");
    else if (key == "PathPattern") decode(r.PathPattern, "string");
    else if (key == "RemovePathPatternFromFinalRoute") decode(r.RemovePathPatternFromFinalRoute, "bool");
    else if (key == "AddPrefixToFinalRoute") decode(r.AddPrefixToFinalRoute, "string");
    else if (key == "UsageControlMode") decode(r.UsageControlMode, "types.UsageControlMode");
    else field(key, r.binding);
  }

  void field(std::string_view key, HeaderRule& h) {
    if (key == "Mode") decode(h.Mode, "types.HeaderCollectionMode");
    else if (key == "CustomHeadersList") decodeList(h.CustomHeadersList, "[]string", "string");
    else if (key == "Remove") decodeList(h.Remove, "[]string", "string");
    else if (key == "Set") decodeMap(h.Set, "map[string]string", "string");
    else if (key == "ForwardAuthorization") decode(h.ForwardAuthorization, "bool");
    else if (key == "ForwardCookies") decode(h.ForwardCookies, "bool");
    else decode(h.PreserveHost, "bool");
  }

  void field(std::string_view key, ClientIDRule& c) {
    if (key == "Modes") decodeList(c.Modes, "[]types.ClientIDCollectionMode", "types.ClientIDCollectionMode");
    else if (key == "CookieCustomValue") decode(c.CookieCustomValue, "string");
    else if (key == "HeaderCustomValue") decode(c.HeaderCustomValue, "string");
    else decode(c.QueryStringCustomValue, "string");
  }

  void field(std::string_view key, UsageControlRule& u) {
    if (key == "LimitType") decode(u.LimitType, "types.UsageLimitType");
    else if (key == "RequestCount") decode(u.RequestCount, "int");
    else decode(u.TimeWindow, "string");  // WindowTime
  }

  void field(std::string_view key, AccessLogRule& a) {
    if (key == "Enabled") decode(a.Enabled, "bool");
    else if (key == "Methods") decodeList(a.Methods, "[]string", "string");
    else if (key == "ExcludePathPatterns") decodeList(a.ExcludePathPatterns, "[]string", "string");
    else if (key == "StatusCodes") decodeList(a.StatusCodes, "[]int", "int");
    else if (key == "MinStatus") decode(a.MinStatus, "int");
    else if (key == "MinLatencyMs") decode(a.MinLatencyMs, "float64");
    else decode(a.SampleRate, "float64");
  }

  void field(std::string_view key, AuthMethod& m) {
    if (key == "Mode") decode(m.Mode, "types.Mode");
    else if (key == "SigningMethod") decode(m.SigningMethod, "types.SigningMethod");
    else if (key == "HeaderName") decode(m.HeaderName, "string");
    else if (key == "KeyRef") decode(m.KeyRef, "string");
    else if (key == "Issuer") decode(m.Issuer, "string");
    else if (key == "Audience") decode(m.Audience, "string");
    else if (key == "IdClaimName") decode(m.IdClaimName, "string");
    else if (key == "RefuseOnMissing") decode(m.RefuseOnMissing, "bool");
    else decode(m.RefuseOnExpired, "bool");
  }
};

// ---------------------------------------------------------------------------------------------
// Encoding: the document is built as an ordered tree, then written out in Go's notation.

using Json = nlohmann::ordered_json;

Json text(const std::string& s) { return Json(s); }

template <class T>
Json texts(const std::vector<T>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

void putBinding(Json& out, const RuleBinding& b) {
  if (!b.HeaderRule.empty()) out["HeaderRule"] = b.HeaderRule;
  if (!b.ClientIDRule.empty()) out["ClientIDRule"] = b.ClientIDRule;
  if (!b.AccessLogRule.empty()) out["AccessLogRule"] = b.AccessLogRule;
  if (!b.UsageControlRules.empty()) out["UsageControlRules"] = texts(b.UsageControlRules);
  if (!b.AuthMethod.empty()) out["AuthMethod"] = b.AuthMethod;
}

Json toJson(const RuleBinding& b) {
  Json out = Json::object();
  putBinding(out, b);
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
  return out;
}

Json toJson(const HeaderRule& h) {
  Json out = Json::object();
  out["Mode"] = text(h.Mode);
  if (!h.CustomHeadersList.empty()) out["CustomHeadersList"] = texts(h.CustomHeadersList);
  if (!h.Remove.empty()) out["Remove"] = texts(h.Remove);
  if (!h.Set.empty()) {
    Json set = Json::object();
    for (const auto& [name, value] : h.Set) set[name] = value;
    out["Set"] = std::move(set);
  }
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
  return out;
}

Json toJson(const AccessLogRule& a) {
  Json out = Json::object();
  if (a.Enabled) out["Enabled"] = *a.Enabled;
  if (!a.Methods.empty()) out["Methods"] = texts(a.Methods);
  if (!a.ExcludePathPatterns.empty()) out["ExcludePathPatterns"] = texts(a.ExcludePathPatterns);
  if (!a.StatusCodes.empty()) out["StatusCodes"] = a.StatusCodes;
  if (a.MinStatus != 0) out["MinStatus"] = a.MinStatus;
  if (a.MinLatencyMs != 0) out["MinLatencyMs"] = a.MinLatencyMs;
  if (a.SampleRate) out["SampleRate"] = *a.SampleRate;
  return out;
}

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
  return out;
}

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
  return out;
}

Json toJson(const GlobalSetup& g) {
  Json out = Json::object();
  out["ApiVersion"] = g.ApiVersion;
  out["Rules"] = g.Rules ? toJson(*g.Rules) : Json(nullptr);
  if (g.Global) out["GlobalConfig"] = toJson(*g.Global);
  putMap(out, "ServerConfigs", g.Servers);
  putMap(out, "ServerRoutes", g.ServerRoutes);
  putMap(out, "AuthMethods", g.AuthMethods);
  return out;
}

void writeString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::string_view rest = std::string_view(s).substr(i);
    const std::size_t length = utf8SequenceLength(rest);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      out += rest[2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(rest.substr(0, length));
      i += length;
    }
  }
  out += '"';
}

// Shortest text that reads back as the same number: fixed notation, exponent notation below
// 1e-6 and from 1e21 on ("1e-7", "1e+21").
void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  const double magnitude = std::fabs(f);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, f, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string number(buffer, result.ptr);
  const std::size_t n = number.size();
  if (exponent && n >= 4 && number[n - 4] == 'e' && number[n - 3] == '-' && number[n - 2] == '0') {
    number[n - 2] = number[n - 1];
    number.pop_back();
  }
  out += number;
}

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
    default: out += "null"; break;
  }
}

std::optional<std::string> unsupportedFloat(double f) {
  if (std::isnan(f)) return "json: unsupported value: NaN";
  if (std::isinf(f)) return f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> DecodeJsonDocument(std::string_view body, GlobalSetup& target) {
  std::string_view value;
  if (auto error = findFirstValue(body, value)) return error;
  Decoder decoder(value);
  decoder.decodeDocument(target);
  return decoder.firstError;
}

std::string EncodeJsonDocument(const GlobalSetup& setup) {
  std::string out;
  write(out, toJson(setup));
  return out;
}

std::optional<std::string> CheckJsonEncodable(const GlobalSetup& setup) {
  if (!setup.Rules) return std::nullopt;
  for (const auto& [name, rule] : setup.Rules->AccessLogRules) {
    if (auto error = unsupportedFloat(rule.MinLatencyMs)) return error;
    if (rule.SampleRate)
      if (auto error = unsupportedFloat(*rule.SampleRate)) return error;
  }
  return std::nullopt;
}

}  // namespace velquor::config
