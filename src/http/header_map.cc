#include "http/header_map.h"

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

bool hasNonToken(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return !isTokenChar(static_cast<unsigned char>(c)); });
}

// Compares `stored` (canonical) with `name` as canonicalKey(name) would come out, without allocating.
bool equalsCanonical(std::string_view stored, std::string_view name) {
  if (stored.size() != name.size()) return false;
  if (name.empty()) return true;
  // Most names differ in their first letter, which canonical form only upper-cases.
  const char first = name[0] >= 'a' && name[0] <= 'z' ? static_cast<char>(name[0] - 'a' + 'A') : name[0];
  if (stored[0] != first && stored[0] != name[0]) return false;
  if (hasNonToken(name)) return stored == name;
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (stored[i] != c) return false;
    upper = (c == '-');
  }
  return true;
}


void canonicalizeInPlace(std::string& name) {
  if (hasNonToken(name)) return;
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = (c == '-');
  }
}

// Strings larger than this are released when a map is cleared, so that one huge head
// does not stay with a pooled map.
constexpr std::size_t kKeptCapacity = 4096;

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  canonicalizeInPlace(out);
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
  f.name.assign(name);
  canonicalizeInPlace(f.name);
  f.value.assign(value);
}

void HeaderMap::addCanonical(std::string_view name, std::string_view value) {
  auto& f = append();
  f.name.assign(name);
  f.value.assign(value);
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  std::size_t i = 0;
  while (i < count_ && !equalsCanonical(fields_[i].name, name)) ++i;
  if (i == count_) {
    add(name, value);
    return;
  }
  fields_[i].value.assign(value);
  const HeaderField* kept = &fields_[i];
  eraseIf([&](const HeaderField& f) { return &f != kept && equalsCanonical(f.name, name); });  // only later fields match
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

}  // namespace velquor::http
