#include "base/text.h"
#include "config/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace velquor::config {
namespace {

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(base::kLowerHexDigits[(value >> shift) & 0xf]);
}

// Decodes one UTF-8 sequence at the front of `s`; returns its length, or 0 when the bytes
// are not a valid, shortest-form encoding of a scalar value.
int decodeRune(std::string_view s, std::uint32_t& rune) {
  auto b0 = static_cast<unsigned char>(s[0]);
  int len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 0;
  if (len == 0 || b0 >= 0xf8 || s.size() < static_cast<size_t>(len)) return 0;
  rune = b0 & (0x7f >> len);
  for (int i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3f);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMin[len] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return len;
}

// Non-ASCII characters that are not shown as they are: the C1 controls and the invisible
// format and separator characters (a small subset of the Unicode categories Cc, Cf, Zl, Zp
// and the non-characters).
bool printable(std::uint32_t r) {
  if (r >= 0x80 && r < 0xa0) return false;
  switch (r) {
    case 0xad: case 0x061c: case 0x180e: case 0x2028: case 0x2029: case 0xfeff: case 0xfffe: case 0xffff:
      return false;
  }
  if ((r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) || (r >= 0x2060 && r <= 0x206f)) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            appendHex(out, c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      text.remove_prefix(1);
      continue;
    }
    std::uint32_t rune = 0;
    int len = decodeRune(text, rune);
    if (len == 0) {
      out += "\\x";
      appendHex(out, c, 2);
      text.remove_prefix(1);
      continue;
    }
    if (printable(rune)) {
      out.append(text.substr(0, len));
    } else if (rune <= 0xffff) {
      out += "\\u";
      appendHex(out, rune, 4);
    } else {
      out += "\\U";
      appendHex(out, rune, 8);
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

void AppendShortestNumber(std::string& out, double value, int lowExponent, int highExponent, int minExponentDigits) {
  // Shortest round-trip digits come from the exponent form [-]d[.ddd]e[+-]XX; the fixed
  // form of to_chars prints large numbers exactly (1e23 as 99999999999999991611392).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int count = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
  if (exponent < lowExponent || exponent >= highExponent) {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(count - 1));
    }
    char tail[16];
    int n = std::snprintf(tail, sizeof tail, "e%c%0*d", exponent < 0 ? '-' : '+', minExponentDigits,
                          exponent < 0 ? -exponent : exponent);
    out.append(tail, static_cast<std::size_t>(n));
    return;
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(count));
  } else if (point >= count) {
    out.append(digits, static_cast<std::size_t>(count));
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<std::size_t>(count - point));
  }
}

std::string formatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string out;
  AppendShortestNumber(out, value, -4, 21, 2);
  return out;
}

}  // namespace velquor::config
