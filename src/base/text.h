// Small text helpers the subsystems share: trimming, ASCII case, hex and percent-decoding.
// None allocates unless it returns a std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velquor::base {

// Space, tab, CR, LF, vertical tab and form feed.
inline constexpr std::string_view kAsciiSpace = " \t\r\n\v\f";

std::string_view trimAsciiSpace(std::string_view text);
// Also the Unicode white space characters, UTF-8 encoded: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (text pasted from documents).
std::string_view trimUnicodeSpace(std::string_view text);
// Spaces and tabs only: the optional white space around HTTP field values.
std::string_view trimSpacesAndTabs(std::string_view text);

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
bool asciiIEquals(std::string_view a, std::string_view b);
std::string asciiLowered(std::string_view text);

// 0..15 for a hex digit of either case, -1 otherwise.
int hexDigitValue(char c);
// "%XX" escapes decoded; false (and `out` unspecified) on a broken escape. "+" stays "+".
bool percentDecode(std::string_view in, std::string& out);

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
// Two lower-case hex digits per byte, appended / written at `out` (returns the end).
void appendHex(std::string& out, const unsigned char* bytes, std::size_t size);
char* writeHex(char* out, const unsigned char* bytes, std::size_t size);

}  // namespace velquor::base
