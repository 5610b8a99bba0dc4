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

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (hasNonToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = (c == '-');
  }
  return out;
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  fields_.push_back(HeaderField{canonicalHeaderKey(name), std::string(value)});
}

void HeaderMap::addCanonical(std::string name, std::string value) {
  fields_.push_back(HeaderField{std::move(name), std::move(value)});
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return equalsCanonical(f.name, name); });
  if (it == fields_.end()) {
    add(name, value);
    return;
  }
  it->value.assign(value);
  auto next = std::next(it);
  fields_.erase(std::remove_if(next, fields_.end(), [&](const HeaderField& f) { return equalsCanonical(f.name, name); }),
                fields_.end());
}

std::string_view HeaderMap::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalsCanonical(f.name, name)) return f.value;
  return {};
}

bool HeaderMap::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return equalsCanonical(f.name, name); });
}

std::vector<std::string_view> HeaderMap::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (equalsCanonical(f.name, name)) out.push_back(f.value);
  return out;
}

void HeaderMap::del(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return equalsCanonical(f.name, name); });
}

void HeaderMap::eraseExact(std::string_view stored) {
  std::erase_if(fields_, [&](const HeaderField& f) { return f.name == stored; });
}

void HeaderMap::setValues(std::string_view name, const std::vector<std::string>& vals) {
  std::size_t i = 0;
  Fields out;
  out.reserve(fields_.size() + vals.size());
  bool placed = false;
  for (auto& f : fields_) {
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
}

}  // namespace velquor::http
