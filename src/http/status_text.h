// The reason phrase of an HTTP status code, one table for the gateway's status lines and
// the command-line client's messages.
#pragma once

#include <string_view>

namespace velquor::http {

// "Bad Request" for 400; empty for a code without a registered phrase.
std::string_view reasonPhrase(int code);

}  // namespace velquor::http
