// Text helpers shared by the messages of the config document.
#pragma once

#include <string>
#include <string_view>

namespace velquor::config {

// `text` as a double-quoted string with backslash escapes, the form that "%q" stands for
// in the messages: \" and \\, \a \b \f \n \r \t \v, \xNN for bytes that are not valid
// UTF-8, \uNNNN (or \UNNNNNNNN) for non-printable characters; printable characters,
// non-ASCII ones included, are kept as they are.
std::string quote(std::string_view text);

}  // namespace velquor::config
