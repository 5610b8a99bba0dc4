#include "base/text.h"

namespace velquor::base {
namespace {

// Length of the white space character `s` starts with (or ends with, `fromEnd`), 0 if none.
std::size_t unicodeSpaceAt(std::string_view s, bool fromEnd) {
  if (s.empty()) return 0;
  const auto edge = static_cast<unsigned char>(fromEnd ? s.back() : s.front());
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto space : kSpaces)
    if (fromEnd ? s.ends_with(space) : s.starts_with(space)) return space.size();
  return 0;
}

}  // namespace

std::string_view trimAsciiSpace(std::string_view text) {
  const auto first = text.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kAsciiSpace) - first + 1);
}

std::string_view trimUnicodeSpace(std::string_view text) {
  while (auto n = unicodeSpaceAt(text, false)) text.remove_prefix(n);
  while (auto n = unicodeSpaceAt(text, true)) text.remove_suffix(n);
  return text;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool asciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hexDigitValue(in[i + 1]), lo = hexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

void appendHex(std::string& out, const unsigned char* bytes, std::size_t size) {
  const std::size_t start = out.size();
  out.resize(start + 2 * size);
  writeHex(out.data() + start, bytes, size);
}

char* writeHex(char* out, const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    *out++ = kLowerHexDigits[bytes[i] >> 4];
    *out++ = kLowerHexDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace velquor::base
