// What a route asks of the forward beyond the request itself: the Timeout, IdleTimeout and
// Retries keys of a route, parsed, with their defaults filled in. (A server's overload
// limits are part of its pool settings; they are validated here with the route keys.)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "config/finding.h"
#include "config/model.h"

namespace velquor::config {

// What may make a failed attempt worth another one.
enum RetryCondition : std::uint8_t {
  kRetryConnectFailure = 1 << 0,  // no connection (refused, unreachable, timed out)
  kRetryReset = 1 << 1,           // the connection broke before the answer's head
  kRetryRefusedStream = 1 << 2,   // HTTP/2: the upstream refused the stream unprocessed
  kRetry502 = 1 << 3,
  kRetry503 = 1 << 4,
  kRetry504 = 1 << 5,
};
inline constexpr std::uint8_t kDefaultRetryConditions =
    kRetryConnectFailure | kRetryReset | kRetryRefusedStream | kRetry502 | kRetry503 | kRetry504;
// "connect-failure", "reset", "refused-stream", "502", "503" or "504".
std::optional<RetryCondition> ParseRetryCondition(std::string_view text);

inline constexpr std::int64_t kMaxRetryAttempts = 5;
// Request bodies up to this size are kept for a retry; a larger one is not retried.
inline constexpr std::size_t kMaxReplayedBody = 64 * 1024;

struct RetryPolicy {
  int attempts = 0;  // retries after the first attempt
  std::optional<std::chrono::nanoseconds> perTryTimeout;
  std::uint8_t conditions = kDefaultRetryConditions;
  std::vector<std::string> methods{"GET", "HEAD", "OPTIONS", "PUT", "DELETE"};
  std::chrono::nanoseconds backoffBase{std::chrono::milliseconds(25)};
  std::chrono::nanoseconds backoffMax{std::chrono::milliseconds(250)};

  bool allowsMethod(std::string_view method) const;
};

struct ForwardPolicy {
  std::optional<std::chrono::nanoseconds> timeout;      // arrival to the answer's head
  std::optional<std::chrono::nanoseconds> idleTimeout;  // without a byte either way
  RetryPolicy retries;
};

// The route's policy, or nullopt when the route sets none of its keys (today's forward).
// Fails only on what validation refuses, naming the key.
base::Result<std::optional<ForwardPolicy>> forwardPolicyOf(const RouteSetup& route);

// A method as HTTP writes it: a token (RFC 9110 5.6.2).
bool IsMethodToken(std::string_view text);

// The route keys and the server limits, every finding (not only the first).
void validateForwardPolicy(const std::string& routeName, const RouteSetup& route, Findings& errors,
                           Findings& warnings, bool collectWarnings);
void validateOverloadLimits(const std::string& serverName, const ServerSetup& server, Findings& errors);

}  // namespace velquor::config
