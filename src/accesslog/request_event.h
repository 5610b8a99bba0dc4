// The access-log record of one request and its pool.
//
//   PooledEvent* pe = acquirePooledEvent();   // fresh id, timestamp and version
//   pe->event.RequestPath = "/api/users";
//   releasePooledEvent(pe);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velquor::accesslog {

struct RequestEvent {
  std::chrono::system_clock::time_point Timestamp{};
  std::string RequestPath;
  std::string RequestMethod;
  int64_t ResponseStatus = 0;
  std::string ErrorReason;
  std::string CallerIP;
  std::string CallerID;
  std::string RequestID;
  std::string_view VelquorRequestID;  // view of the pooled event's id buffer
  std::string AuthMethod;
  int64_t RequestSizeBytes = 0;
  int64_t ResponseSizeBytes = 0;
  std::string UpstreamService;
  double UpstreamLatencyMs = 0;
  double LatencyMs = 0;
  std::string UserAgent;
  std::string PathPattern;
  std::string RouteMatched;
  std::string_view GatewayVersion;
  std::string UpstreamEndpoint;  // host:port of the endpoint that served it; empty when none did
  int UpstreamAttempts = 0;      // attempts at the upstream when the route retried; 0 otherwise
  std::string_view RetrySkipped;  // why a retry the route asked for was not made (a static text)

  // Back to zero values, keeping the strings' capacity for the next request.
  void clear();
};

struct PooledEvent {
  RequestEvent event;
  char idBuf[36] = {};
  // When the access log took the event: the order of events from different threads.
  std::chrono::steady_clock::time_point enqueued{};

  // Writes a fresh UUID version 7 into idBuf and points VelquorRequestID at it.
  void genRequestID();
};

PooledEvent* acquirePooledEvent();
void releasePooledEvent(PooledEvent* pe);

// The version text stamped on every event.
void SetGatewayVersion(std::string_view version);
std::string_view GatewayVersion();

// Process-wide fast pseudo-random generator (not cryptographic), safe for concurrent use.
uint64_t fastRandom();

}  // namespace velquor::accesslog
