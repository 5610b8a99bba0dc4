// JSON text for every line the gateway writes (the operational log, the access log, the
// configuration's JSON form): one escaper and one UTF-8 check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velquor::log {

// Length of the valid UTF-8 sequence that starts `s` (1 to 4), or 0 when it does not start
// with one: overlong forms, surrogates and code points above U+10FFFF are not valid.
std::size_t utf8SequenceLength(std::string_view s);

// Appends `s` as a quoted JSON string. Each byte of invalid UTF-8 becomes U+FFFD; U+2028 and
// U+2029 are escaped. With `htmlSafe`, "<", ">" and "&" are escaped too and U+FFFD is written
// as "\ufffd" (the form of Go's encoding/json, which the configuration's JSON keeps).
void AppendJsonText(std::string& out, std::string_view s, bool htmlSafe = false);

}  // namespace velquor::log
