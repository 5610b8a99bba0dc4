// One way to report failure across the gateway: a function that can fail returns a
// `Status` (nothing to hand back) or a `Result<T>` (a value), both [[nodiscard]], so a
// dropped failure is a compile warning rather than a silent success.
//
//   base::Result<StoreOptions> parseStoreUrl(std::string_view url);
//   auto options = parseStoreUrl(text);
//   if (!options) return base::fail("usage store: " + options.error());
//
// The failure carries the text the user or the log reads; callers prefix context as it
// travels up. Nothing on the request path throws.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace velquor::base {

// The failure half of a Status or Result, made by fail().
struct Failure {
  std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  Status(Failure failure) : error_(std::move(failure.message)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // The failure's text; empty on success.
  const std::string& error() const {
    static const std::string kNone;
    return error_ ? *error_ : kNone;
  }

 private:
  std::optional<std::string> error_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure failure) : error_(std::move(failure.message)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  // The status alone, for a caller that passes the failure on.
  Status status() const { return ok() ? Status() : Status(fail(error_)); }

  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

}  // namespace velquor::base
