// Multi-valued HTTP header map with canonical names, in the order the headers arrived.
//
//   HeaderMap h;
//   h.add("content-type", "text/plain");   // stored as "Content-Type"
//   h.get("CONTENT-TYPE");                  // "text/plain"
//
// Names are canonicalised on every get/set/add/del (first letter and every letter after
// a "-" upper case, the rest lower case; a name with a byte outside the token set is
// kept as given). eraseExact() compares the stored name byte for byte.
#pragma once

#include "base/text.h"
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velquor::http {

// Canonical header form; a name with a non-token byte is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

struct HeaderField {
  std::string name;   // canonical form
  std::string value;
};

// Cleared and removed fields keep their strings' capacity for the fields added next, so a
// map that is reused (the engine pools them) stops allocating once it has seen a typical
// head.
class HeaderMap {
 public:
  HeaderMap() = default;
  HeaderMap(const HeaderMap& other) { *this = other; }
  HeaderMap& operator=(const HeaderMap& other);
  HeaderMap(HeaderMap&& other) noexcept : fields_(std::move(other.fields_)), count_(std::exchange(other.count_, 0)) {}
  HeaderMap& operator=(HeaderMap&& other) noexcept {
    fields_.swap(other.fields_);
    count_ = std::exchange(other.count_, 0);
    return *this;
  }

  // Appends a value; the name is canonicalised.
  void add(std::string_view name, std::string_view value);
  // Appends without canonicalising; for names the caller knows to be canonical.
  void addCanonical(std::string_view name, std::string_view value);
  // Replaces every value of `name` with one value.
  void set(std::string_view name, std::string_view value);
  // The same for a name the caller knows to be canonical (a literal such as
  // "X-Forwarded-For"): no case work in the lookup or the copy.
  void setCanonical(std::string_view name, std::string_view value);
  // First value of `name`, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // All values of `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // Calls fn(value) for each value of `name`, in order.
  template <class Fn>
  void forEachValue(std::string_view name, Fn fn) const {
    for (const auto& f : fields())
      if (namesMatch(f.name, name)) fn(std::string_view(f.value));
  }
  // Removes every value of `name` (canonicalised first).
  void del(std::string_view name);
  // Removes every value whose stored name equals `stored` byte for byte.
  void eraseExact(std::string_view stored);
  // Removes every field for which pred(field) is true, keeping the order of the rest.
  template <class Pred>
  void eraseIf(Pred pred) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (pred(std::as_const(fields_[i]))) continue;
      if (kept != i) std::swap(fields_[kept], fields_[i]);  // swap: the removed keep their storage
      ++kept;
    }
    count_ = kept;
  }
  // Replaces the values of `name` with `vals`, keeping their number and order.
  void setValues(std::string_view name, const std::vector<std::string>& vals);

  std::span<const HeaderField> fields() const { return {fields_.data(), count_}; }
  std::span<HeaderField> fields() { return {fields_.data(), count_}; }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  void clear();
  void reserve(std::size_t n) { fields_.reserve(n); }

  // True when stored canonical `stored` is what canonicalHeaderKey(name) gives.
  static bool namesMatch(std::string_view stored, std::string_view name);

 private:
  // Gives the first field that `matches` the value and removes the later ones; false when
  // none matches.
  template <class Matches>
  bool replaceValues(Matches matches, std::string_view value);
  // The next field slot, reusing a cleared one when there is one.
  HeaderField& append();

  std::vector<HeaderField> fields_;  // [0, count_) are live; the rest is spare storage
  std::size_t count_ = 0;
};

// Calls fn(item) for each non-empty item of a comma-separated field value, trimmed of
// spaces and tabs.
template <class Fn>
void forEachListItem(std::string_view list, Fn fn) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = base::trimSpacesAndTabs(list.substr(0, comma));
    if (!item.empty()) fn(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Adds each of `names` (a comma-separated list) to the message's Vary unless it is listed
// there already (in any letter case) or Vary is "*": an existing Vary is extended, never
// replaced, so that what the upstream said its answer depends on stays said.
void mergeVary(HeaderMap& headers, std::string_view names);

}  // namespace velquor::http
