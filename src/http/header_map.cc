#include "http/header_map.h"

#include "base/text.h"

#include <algorithm>

namespace velquor::http {
namespace {

// RFC 7230 token characters.
constexpr bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// One table lookup per character: kCanonical[upper][c] is c in canonical form at the start
// of a word (upper) or inside one, and kToken[c] whether c may be in a token at all.
struct CanonicalTables {
  unsigned char canonical[2][256];
  bool token[256];
};
constexpr CanonicalTables kTables = [] {
  CanonicalTables t{};
  for (int c = 0; c < 256; ++c) {
    const auto ch = static_cast<unsigned char>(c);
    t.canonical[0][c] = ch >= 'A' && ch <= 'Z' ? static_cast<unsigned char>(ch - 'A' + 'a') : ch;
    t.canonical[1][c] = ch >= 'a' && ch <= 'z' ? static_cast<unsigned char>(ch - 'a' + 'A') : ch;
    t.token[c] = isTokenChar(ch);
  }
  return t;
}();

bool hasNonToken(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return !kTables.token[static_cast<unsigned char>(c)]; });
}

// Compares `stored` (canonical) with `name` as canonicalKey(name) would come out, without
// allocating. A name that is not a token is kept as it is, so it compares exactly.
bool equalsCanonical(std::string_view stored, std::string_view name) {
  const std::size_t n = name.size();
  if (stored.size() != n) return false;
  if (n == 0) return true;
  const auto* in = reinterpret_cast<const unsigned char*>(name.data());
  const auto* want = reinterpret_cast<const unsigned char*>(stored.data());
  // Most names differ in their first letter, which canonical form only upper-cases.
  if (want[0] != kTables.canonical[1][in[0]] && want[0] != in[0]) return false;
  bool token = true;
  bool upper = true;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = in[i];
    token &= kTables.token[c];
    if (want[i] != kTables.canonical[upper][c]) return hasNonToken(name) && stored == name;
    upper = c == '-';
  }
  return token || stored == name;
}

// `name` in canonical form into `out` (its storage reused), or verbatim when it is not a token.
void assignCanonical(std::string& out, std::string_view name) {
  out.resize(name.size());
  const auto* in = reinterpret_cast<const unsigned char*>(name.data());
  char* to = out.data();
  bool token = true;
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = in[i];
    token &= kTables.token[c];
    to[i] = static_cast<char>(kTables.canonical[upper][c]);
    upper = c == '-';
  }
  if (!token) out.assign(name);
}

// Strings larger than this are released when a map is cleared, so that one huge head
// does not stay with a pooled map.
constexpr std::size_t kKeptCapacity = 4096;

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out;
  assignCanonical(out, name);
  return out;
}

bool HeaderMap::namesMatch(std::string_view stored, std::string_view name) { return equalsCanonical(stored, name); }

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  if (this == &other) return *this;
  count_ = 0;
  fields_.reserve(other.count_);
  for (const auto& f : other.fields()) addCanonical(f.name, f.value);
  return *this;
}

HeaderField& HeaderMap::append() {
  if (count_ == fields_.size()) fields_.emplace_back();
  return fields_[count_++];
}

void HeaderMap::clear() {
  // Removed fields wait past count_ with their storage: they are checked as well.
  for (auto& f : fields_) {
    if (f.name.capacity() > kKeptCapacity) std::string().swap(f.name);
    if (f.value.capacity() > kKeptCapacity) std::string().swap(f.value);
  }
  count_ = 0;
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  auto& f = append();
  assignCanonical(f.name, name);
  f.value.assign(value);
}

void HeaderMap::addCanonical(std::string_view name, std::string_view value) {
  auto& f = append();
  f.name.assign(name);
  f.value.assign(value);
}

template <class Matches>
bool HeaderMap::replaceValues(Matches matches, std::string_view value) {
  std::size_t i = 0;
  while (i < count_ && !matches(fields_[i].name)) ++i;
  if (i == count_) return false;
  fields_[i].value.assign(value);
  // Later fields of the name go; most often there are none.
  std::size_t j = i + 1;
  while (j < count_ && !matches(fields_[j].name)) ++j;
  if (j == count_) return true;
  const HeaderField* kept = &fields_[i];
  eraseIf([&](const HeaderField& f) { return &f != kept && matches(f.name); });
  return true;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  if (!replaceValues([name](std::string_view stored) { return equalsCanonical(stored, name); }, value))
    add(name, value);
}

void HeaderMap::setCanonical(std::string_view name, std::string_view value) {
  if (!replaceValues([name](std::string_view stored) { return stored == name; }, value)) addCanonical(name, value);
}

std::string_view HeaderMap::get(std::string_view name) const {
  for (const auto& f : fields())
    if (equalsCanonical(f.name, name)) return f.value;
  return {};
}

bool HeaderMap::has(std::string_view name) const {
  for (const auto& f : fields())
    if (equalsCanonical(f.name, name)) return true;
  return false;
}

std::vector<std::string_view> HeaderMap::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields())
    if (equalsCanonical(f.name, name)) out.push_back(f.value);
  return out;
}

void HeaderMap::del(std::string_view name) {
  eraseIf([&](const HeaderField& f) { return equalsCanonical(f.name, name); });
}

void HeaderMap::eraseExact(std::string_view stored) {
  eraseIf([&](const HeaderField& f) { return f.name == stored; });
}

void HeaderMap::setValues(std::string_view name, const std::vector<std::string>& vals) {
  std::size_t i = 0;
  std::vector<HeaderField> out;
  out.reserve(count_ + vals.size());
  bool placed = false;
  for (auto& f : fields()) {
    if (equalsCanonical(f.name, name)) {
      if (!placed) {
        for (; i < vals.size(); ++i) out.push_back(HeaderField{f.name, vals[i]});
        placed = true;
      }
      continue;
    }
    out.push_back(std::move(f));
  }
  if (!placed)
    for (; i < vals.size(); ++i) out.push_back(HeaderField{canonicalHeaderKey(name), vals[i]});
  fields_ = std::move(out);
  count_ = fields_.size();
}

void mergeVary(HeaderMap& headers, std::string_view names) {
  auto listed = [&headers](std::string_view name) {
    bool found = false;
    headers.forEachValue("Vary", [&](std::string_view value) {
      forEachListItem(value, [&](std::string_view item) { found = found || item == "*" || base::asciiIEquals(item, name); });
    });
    return found;
  };
  forEachListItem(names, [&](std::string_view name) {
    if (listed(name)) return;
    for (auto& f : headers.fields()) {
      if (!HeaderMap::namesMatch(f.name, "Vary")) continue;
      if (base::trimSpacesAndTabs(f.value).empty()) f.value.clear();
      else f.value += ", ";
      f.value += name;
      return;
    }
    headers.addCanonical("Vary", name);
  });
}

}  // namespace velquor::http
