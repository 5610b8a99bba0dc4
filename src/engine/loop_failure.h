// Completion handlers for the engine's long-running loops. A loop that ends by an exception
// is logged (asio::detached would drop it without a word), and the caller may act on it.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"

namespace velquor::engine {

// The text of an exception that ended a coroutine.
inline std::string describeFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Logs `what` with the exception that ended the loop, then runs `then` (when given).
template <class Then>
auto onLoopFailure(std::string_view what, Then then) {
  return [what, then = std::move(then)](std::exception_ptr failure) mutable {
    if (!failure) return;
    log::Stdlib(fmt::format("{} ended by an error: {}", what, describeFailure(failure)));
    then();
  };
}
inline auto onLoopFailure(std::string_view what) {
  return onLoopFailure(what, [] {});
}

}  // namespace velquor::engine
