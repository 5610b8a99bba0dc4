#include "compress/negotiation.h"

#include <array>

#include "base/text.h"

namespace velquor::compress {
namespace {

using base::asciiIEquals;
using base::trimSpacesAndTabs;

// A q-value in thousandths (RFC 9110 12.4.2: "0" or "1", up to three decimals); nullopt
// when malformed.
std::optional<int> parseQValue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int value = (text[0] - '0') * 1000;
  if (text.size() == 1) return value;
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    value += (c - '0') * scale;
    scale /= 10;
  }
  return value <= 1000 ? std::optional<int>(value) : std::nullopt;
}

// Calls fn(item) for each comma-separated item of each value of `name`, trimmed, empty
// ones skipped.
template <class Fn>
void forEachListItem(const http::HeaderMap& fields, std::string_view name, Fn fn) {
  fields.forEachValue(name, [&](std::string_view value) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      const auto item = trimSpacesAndTabs(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (!item.empty()) fn(item);
    }
  });
}

// The coding and q-value of one Accept-Encoding element; false when its q is malformed.
bool parseElement(std::string_view item, std::string_view& coding, int& q) {
  auto semi = item.find(';');
  coding = trimSpacesAndTabs(item.substr(0, semi));
  q = 1000;
  while (semi != std::string_view::npos) {
    item = item.substr(semi + 1);
    semi = item.find(';');
    const auto param = trimSpacesAndTabs(item.substr(0, semi));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !asciiIEquals(trimSpacesAndTabs(param.substr(0, eq)), "q")) continue;
    auto parsed = parseQValue(trimSpacesAndTabs(param.substr(eq + 1)));
    if (!parsed) return false;
    q = *parsed;
  }
  return true;
}

// type/subtype of a Content-Type value, without parameters and white space.
std::string_view mediaTypeOf(std::string_view contentType) {
  return trimSpacesAndTabs(contentType.substr(0, contentType.find(';')));
}

bool iStartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && asciiIEquals(text.substr(0, prefix.size()), prefix);
}
bool iEndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && asciiIEquals(text.substr(text.size() - suffix.size()), suffix);
}

// `range` is lower case: "type/subtype" or "type/*".
bool rangeMatches(std::string_view range, std::string_view type) {
  if (range.size() >= 2 && range.substr(range.size() - 2) == "/*")
    return iStartsWith(type, range.substr(0, range.size() - 1));  // "text/" and what follows
  return asciiIEquals(range, type);
}

constexpr std::array<std::string_view, 5> kDefaultTypes = {"text/*", "application/json", "application/javascript",
                                                           "application/xml", "image/svg+xml"};

}  // namespace

std::optional<Encoding> chooseEncoding(const http::HeaderMap& requestFields, std::span<const Encoding> offered) {
  constexpr int kUnlisted = -1;
  std::array<int, kEncodingCount> listed;
  listed.fill(kUnlisted);
  int any = kUnlisted, identity = kUnlisted;
  forEachListItem(requestFields, "Accept-Encoding", [&](std::string_view item) {
    std::string_view coding;
    int q;
    if (!parseElement(item, coding, q)) return;
    int* slot = nullptr;
    if (asciiIEquals(coding, "gzip") || asciiIEquals(coding, "x-gzip"))
      slot = &listed[static_cast<int>(Encoding::gzip)];
    else if (asciiIEquals(coding, "br")) slot = &listed[static_cast<int>(Encoding::br)];
    else if (asciiIEquals(coding, "zstd")) slot = &listed[static_cast<int>(Encoding::zstd)];
    else if (coding == "*") slot = &any;
    else if (asciiIEquals(coding, "identity")) slot = &identity;
    if (slot && *slot == kUnlisted) *slot = q;  // the first mention counts
  });
  std::optional<Encoding> best;
  int bestQ = 0;
  for (Encoding e : offered) {
    int q = listed[static_cast<int>(e)];
    if (q == kUnlisted) q = any == kUnlisted ? 0 : any;
    if (q > bestQ) {
      best = e;
      bestQ = q;
    }
  }
  // "*" covers identity too when it is not named.
  if (identity == kUnlisted) identity = any;
  if (best && identity > bestQ) return std::nullopt;
  return best;
}

bool compressibleType(std::string_view contentType, std::span<const std::string> listed) {
  const std::string_view type = mediaTypeOf(contentType);
  if (type.empty() || asciiIEquals(type, "text/event-stream") || iStartsWith(type, "application/grpc")) return false;
  if (listed.empty()) {
    for (auto range : kDefaultTypes)
      if (rangeMatches(range, type)) return true;
    return iEndsWith(type, "+json") || iEndsWith(type, "+xml");
  }
  for (const auto& range : listed)
    if (rangeMatches(range, type)) return true;
  return false;
}

void weakenETag(http::HeaderMap& fields) {
  for (auto& f : fields.fields()) {
    if (!http::HeaderMap::namesMatch(f.name, "Etag")) continue;
    const auto tag = trimSpacesAndTabs(f.value);
    if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') continue;
    const std::size_t start = static_cast<std::size_t>(tag.data() - f.value.data()), size = tag.size();
    f.value.erase(start + size);
    f.value.erase(0, start);
    f.value.insert(0, "W/");
  }
}

bool forbidsTransform(const http::HeaderMap& fields) {
  bool found = false;
  forEachListItem(fields, "Cache-Control", [&](std::string_view item) {
    found = found || asciiIEquals(item, "no-transform");
  });
  return found;
}

}  // namespace velquor::compress
