// A server's endpoint pool as the gateway runs it: the Endpoints, Discovery, LoadBalancing,
// HashOn, HealthCheck and Outlier keys parsed, with their defaults filled in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "config/model.h"

namespace velquor::config {

// "host:port": a DNS name, an IPv4 address or a bracketed IPv6 address, and a port 1-65535.
struct EndpointAddress {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool isName = false;  // a DNS name rather than an IP literal

  // host:port again, brackets around an IPv6 host.
  std::string text() const;
};
base::Result<EndpointAddress> ParseEndpointAddress(std::string_view text);

// "200-399", "200", or several joined by commas ("200,204,300-399"); codes 100-599.
struct StatusRange {
  int low = 0;
  int high = 0;
};
base::Result<std::vector<StatusRange>> ParseStatusRanges(std::string_view text);
bool statusInRanges(int status, const std::vector<StatusRange>& ranges);

enum class Balancing { LeastRequest, RoundRobin, Hash };

// What a Hash pool hashes.
struct HashSource {
  enum class Kind { ClientIP, CallerID, Header };
  Kind kind = Kind::ClientIP;
  std::string header;  // Kind::Header

  bool operator==(const HashSource&) const = default;
};
// A health check path: starts with "/", no spaces or control characters (it is written
// into the probe's request line as it is).
bool IsProbePath(std::string_view path);
// "ClientIP", "CallerID" or "Header:<name>".
base::Result<HashSource> ParseHashOn(std::string_view text);
// "LeastRequest" (also empty), "RoundRobin" or "Hash".
base::Result<Balancing> ParseBalancing(std::string_view text);

struct HealthCheckSettings {
  std::string path;
  std::chrono::nanoseconds interval{std::chrono::seconds(5)};
  std::chrono::nanoseconds timeout{std::chrono::seconds(1)};
  int healthyThreshold = 2;
  int unhealthyThreshold = 3;
  std::vector<StatusRange> expectStatus{{200, 399}};
};

struct OutlierSettings {
  int consecutiveFailures = 5;
  std::chrono::nanoseconds ejection{std::chrono::seconds(30)};
  int maxEjectedPercent = 50;
};

inline constexpr std::chrono::nanoseconds kDefaultDiscoveryRefresh = std::chrono::seconds(30);
inline constexpr std::int64_t kMaxEndpointWeight = 100;
inline constexpr std::int64_t kMaxHealthThreshold = 100;
inline constexpr std::int64_t kMaxConsecutiveFailures = 1000;
inline constexpr std::int64_t kMaxRetryBudgetMin = 1'000'000;

// A duration key of the pool: absent gives `fallback`; otherwise a positive duration or a
// failure naming `key`.
base::Result<std::chrono::nanoseconds> PoolDuration(const std::optional<std::string>& text,
                                                    std::chrono::nanoseconds fallback, std::string_view key);
// A count key of the pool: absent gives `fallback`; otherwise within low..high or a failure
// naming `key`.
base::Result<int> PoolCount(const std::optional<std::int64_t>& value, int fallback, std::int64_t low,
                            std::int64_t high, std::string_view key);

struct PoolSettings {
  struct Endpoint {
    EndpointAddress address;
    std::uint32_t weight = 1;
  };
  std::vector<Endpoint> endpoints;  // the Endpoints, or the URL's host and port
  std::optional<std::chrono::nanoseconds> discoveryRefresh;
  Balancing balancing = Balancing::LeastRequest;
  HashSource hashOn;
  std::optional<HealthCheckSettings> healthCheck;
  std::optional<OutlierSettings> outlier;
  // Overload limits: MaxConnections, MaxPendingRequests, MaxRequests.
  std::optional<std::int64_t> maxConnections;
  std::optional<std::int64_t> maxPendingRequests;
  std::optional<std::int64_t> maxRequests;
  // The retry budget: requests retrying at once stay within this percent of the attempts in
  // progress, or this minimum.
  int retryBudgetPercent = 20;
  int retryBudgetMin = 3;
};

// The pool of a server. Fails only on what validation refuses, naming the key.
base::Result<PoolSettings> poolSettingsOf(const ServerSetup& server);

}  // namespace velquor::config
