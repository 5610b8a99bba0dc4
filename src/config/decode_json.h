// The JSON form of the config document: the live-configuration API reads it, the support
// client commands write it.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "config/model.h"

namespace velquor::config {

// Decodes the first JSON value of `body` into `target`; whatever follows that value is not
// read. Fails with one of the error texts below.
//
// Reading follows the rules of Go's encoding/json, which the clients of the API expect:
//  - object keys name fields without regard to letter case, unknown keys are ignored, and
//    when a key is repeated the last one wins; the keys of a server's or route's rule
//    binding stand among its own keys;
//  - `null` empties an optional field, a list or a map and leaves any other field as it is.
// The syntax is checked by nlohmann-json, which also refuses invalid UTF-8, unpaired surrogate
// escapes and numbers too large for a float.
// Error texts:
//   "EOF"                                          nothing but white space
//   "unexpected EOF"                               the first value is cut short
//   "invalid character '[' exceeded max depth"     nesting deeper than 256
//   "invalid character 'ï' looking for beginning of value"    a byte order mark
//   nlohmann-json's text for any other syntax error, e.g. "parse error at line 1, column 6:
//   syntax error while parsing object separator - unexpected number literal; expected ':'" or
//   "number overflow parsing '1e999'"
//   "json: cannot unmarshal <what> into Go struct field <Record>.<key path> of type <type>"
//       the first value of the wrong kind, e.g. "json: cannot unmarshal number 1.5 into Go
//       struct field UsageControlRule.Rules.UsageControlRules.RequestCount of type int";
//       <what> is "string", "number", "bool", "array", "object", or "number <text>" for a
//       number that does not fit an integer field (a fraction, an exponent, out of range);
//       the path lists the field keys from the root (map keys are not part of it);
//       a root that is not an object reads "... into Go value of type config_models.GlobalSetup".
// A syntax error is reported before any wrong kind; after a wrong kind decoding goes on, so
// `target` may be partly filled when an error is returned.
base::Status DecodeJsonDocument(std::string_view body, GlobalSetup& target);

// The document as compact JSON: fields in document order, map entries sorted by key, the
// rule binding keys of a server or route among its own keys. Left out when absent or, unless
// optional, empty, false or zero: GlobalConfig, ServerConfigs, ServerRoutes, AuthMethods, the
// four rule tables, every rule binding key, a server's ApiVersion and TLS, both TLS keys, every
// header rule key but Mode, every client id rule key, every access log rule key. Always written:
// ApiVersion and Rules of the root (null when absent), a server's URL and UsageControlMode, a
// route's five own keys, a header rule's Mode, the three usage control rule keys (WindowTime
// null when absent), the nine auth method keys. A present optional is written even when false
// or zero. parsedTimeWindow is never written.
// Texts are escaped like Go's encoding/json ("<", ">", "&", U+2028 and U+2029 as \u escapes,
// invalid UTF-8 as \ufffd) and floats use its notation (250, 0.25, 1e-7, 1e+21). A float that
// is not finite has no JSON form and is written as null; CheckJsonEncodable finds it first.
std::string EncodeJsonDocument(const GlobalSetup& setup);

// Fails with "json: unsupported value: NaN" (or "+Inf", "-Inf") for the first float of
// `setup` that EncodeJsonDocument cannot write; succeeds when every value has a JSON form.
base::Status CheckJsonEncodable(const GlobalSetup& setup);

// The first `bytes` bytes of the SHA-256 digest of EncodeJsonDocument's text, as hex: the
// same on every replica that loaded the same document, whatever format it came in.
std::string DocumentFingerprint(const GlobalSetup& setup, std::size_t bytes);

// The fingerprint that names a document wherever an operator meets it: the "hash" label of
// gw_config_info, the "fingerprint" field of the reload and swap log lines, and the headers
// and report of the live-configuration routes. DocumentFingerprint of 6 bytes (12 hex
// characters, the first 12 of `sha256sum` of the written form), or "unknown" when the
// document has no JSON form.
std::string ConfigFingerprint(const GlobalSetup& setup);

}  // namespace velquor::config
