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

// A number as "%v" prints it: the shortest decimal form that reads back to the same
// value, integers without a point (2, 0.5, 1e+21, 1e-05; exponent form below 1e-4 and from
// 1e21 on).
std::string formatNumber(double value);

// Appends a finite `value` in its shortest round-trip digits: in exponent form ("1.5e+07",
// the exponent with at least `minExponentDigits` digits) when the decimal exponent is below
// `lowExponent` or at least `highExponent`, otherwise as a plain decimal ("0.0001", "1500").
void AppendShortestNumber(std::string& out, double value, int lowExponent, int highExponent, int minExponentDigits);

// `text` without leading and trailing white space: ASCII blanks, tabs and line ends, and

}  // namespace velquor::config
