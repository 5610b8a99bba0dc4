#include "base/text.h"
#include "log/json_text.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace velquor::log {
namespace {

// Bytes that end a run of verbatim copying: controls, '"', '\\' and every non-ASCII byte;
// in the HTML-safe table also '<', '>' and '&'.
constexpr std::array<bool, 256> stopTable(bool htmlSafe) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 32; ++c) t[c] = true;
  for (int c = 128; c < 256; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  if (htmlSafe) t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr std::array<bool, 256> kStop = stopTable(false);
constexpr std::array<bool, 256> kStopHtml = stopTable(true);

// Whether none of the eight bytes of `w` stops a verbatim run: the word-wide forms of the
// tables above (a byte below 0x20 or from 0x80, '"', '\\', and in HTML-safe text '<', '>',
// '&'). Exact for "any" or "none", which is all that is asked.
bool plainWord(std::uint64_t w, bool htmlSafe) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  auto hasByte = [&](unsigned char b) { return hasZero(w ^ (kOnes * b)); };
  std::uint64_t stop = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | hasByte('"') | hasByte('\\');
  if (htmlSafe) stop |= hasByte('<') | hasByte('>') | hasByte('&');
  return stop == 0;
}

bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting at p[0] (a byte >= 0x80), or 0 when it is not
// one: overlong forms, surrogates and code points above U+10FFFF are rejected.
size_t utf8Len(const unsigned char* p, size_t avail) {
  unsigned char c = p[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3 || !cont(p[2])) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4 || !cont(p[2]) || !cont(p[3])) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return p[0] < 0x80 ? 1 : utf8Len(p, s.size());
}

void AppendJsonText(std::string& out, std::string_view s, bool htmlSafe) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const auto& stop = htmlSafe ? kStopHtml : kStop;
  out += '"';
  size_t run = 0;  // start of the pending verbatim run
  size_t i = 0;
  while (i < n) {
    for (std::uint64_t w; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (!plainWord(w, htmlSafe)) break;
    }
    if (i == n) break;
    unsigned char c = p[i];
    if (!stop[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8Len(p + i, n - i);
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(s.data() + run, i - run);
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        run = i;
      } else if (len != 0) {
        i += len;  // valid sequences stay in the run
      } else {
        out.append(s.data() + run, i - run);
        out += htmlSafe ? "\\ufffd" : "\xEF\xBF\xBD";
        run = ++i;
      }
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // The configuration's JSON (Go's form) has short escapes for these two as well.
        if (htmlSafe && (c == '\b' || c == '\f')) {
          out += c == '\b' ? "\\b" : "\\f";
        } else {
          char esc[6] = {'\\', 'u', '0', '0', base::kLowerHexDigits[c >> 4], base::kLowerHexDigits[c & 15]};
          out.append(esc, 6);
        }
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

}  // namespace velquor::log
