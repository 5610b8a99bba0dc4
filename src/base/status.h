// One way to report failure across the gateway: a function that can fail returns a
// `Status` (nothing to hand back) or a `Result<T>` (a value), both [[nodiscard]], so a
// dropped failure is a compile warning rather than a silent success.
//
//   base::Result<StoreOptions> parseStoreUrl(std::string_view url);
//   auto options = parseStoreUrl(text);
//   if (!options) return base::fail("usage store: " + options.error());
//
// The failure carries the text the user or the log reads; callers prefix context as it
// travels up. Where a caller needs more than text (a configuration finding with its kind,
// a system error code), the error type says so: `Result<Key, config::Finding>`, made with
// `base::failWith(finding)`. Nothing on the request path throws.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace velquor::base {

// The failure half of a Status or Result, made by fail() (a message) or failWith() (an
// error value of the caller's own type, for results that carry more than text).
template <class E = std::string>
struct Failure {
  E error;
};

inline Failure<std::string> fail(std::string message) { return {std::move(message)}; }
template <class E>
Failure<E> failWith(E error) {
  return {std::move(error)};
}

// Success, or an error of type E (a message unless said otherwise).
template <class E>
class [[nodiscard]] StatusOf {
 public:
  StatusOf() = default;  // success
  StatusOf(Failure<E> failure) : error_(std::move(failure.error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // The error; a default value on success.
  const E& error() const {
    static const E kNone{};
    return error_ ? *error_ : kNone;
  }

 private:
  std::optional<E> error_;
};

using Status = StatusOf<std::string>;

// A value or an error of type E (a message unless said otherwise).
template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure<E> failure) : error_(std::move(failure.error)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The error; meaningful only when !ok().
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }
  // The status alone, for a caller that passes the failure on.
  StatusOf<E> status() const { return ok() ? StatusOf<E>() : StatusOf<E>(failWith(error_)); }
  // The failure, for a caller that passes it on as a result of another type.
  Failure<E> failure() const { return failWith(error_); }

  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  E error_{};
};

}  // namespace velquor::base
