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

#include <cstddef>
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

class HeaderMap {
 public:
  using Fields = std::vector<HeaderField>;

  // Appends a value; the name is canonicalised.
  void add(std::string_view name, std::string_view value);
  // Appends without canonicalising; for names the caller knows to be canonical.
  void addCanonical(std::string name, std::string value);
  // Replaces every value of `name` with one value.
  void set(std::string_view name, std::string_view value);
  // First value of `name`, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // All values of `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // Removes every value of `name` (canonicalised first).
  void del(std::string_view name);
  // Removes every value whose stored name equals `stored` byte for byte.
  void eraseExact(std::string_view stored);
  // Removes every field for which pred(field) is true.
  template <class Pred>
  void eraseIf(Pred pred) {
    std::erase_if(fields_, pred);
  }
  // Replaces the values of `name` with `vals`, keeping their number and order.
  void setValues(std::string_view name, const std::vector<std::string>& vals);

  const Fields& fields() const { return fields_; }
  Fields& fields() { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }
  void reserve(std::size_t n) { fields_.reserve(n); }

 private:
  Fields fields_;
};

}  // namespace velquor::http
