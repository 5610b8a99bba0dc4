// What a finished request reports to metrics, and how its outcome is classified.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "accesslog/request_event.h"
#include "base/status.h"
#include "config/model.h"

namespace velquor::pipeline {

// Who ended the request: "gateway", "upstream" or "client".
using Source = std::string_view;
// Why: "bad_request", "unauthorized", "route_not_found", "upstream_unavailable",
// "rate_limited", "quota_exceeded", "usage_store_unavailable", "upstream_error",
// "upstream_timeout", "upstream_overloaded", "client_canceled", "internal_error" or "none".
using Reason = std::string_view;

struct Classification {
  Source source;
  Reason reason;
};

// Classifies by the event's ErrorReason, compared exactly.
Classification Classify(std::string_view errorReason);

// The method itself when it is one of the nine standard methods (case-sensitive), else "OTHER".
std::string_view NormalizeMethod(std::string_view method);

// The recorder's metric sets for one live configuration, found by the configuration's route
// and server records. The gate of that configuration holds it, so that its requests (also
// those still running after a swap) record into the right sets without a lookup of their own.
class RecorderGeneration {
 public:
  virtual ~RecorderGeneration() = default;
};

struct RequestOutcome {
  const RecorderGeneration* Generation = nullptr;  // of the request's gate
  const config::RouteSetup* Route = nullptr;
  const config::ServerSetup* Server = nullptr;
  std::string_view Upstream;
  std::string_view Method;
  std::string_view AuthMethod;
  int Code = 0;
  pipeline::Source Source;
  pipeline::Reason Reason;
  int64_t RequestSize = 0;
  int64_t ResponseSize = 0;
  double LatencyMs = 0;
  double UpstreamLatencyMs = 0;
  std::string_view CallerID;
  std::string_view CallerIP;
  std::string_view VelquorRequestID;
  std::string_view UnmatchedPath;
};

// Receives the outcome of every finished request on the live gate, and follows the live
// configuration.
class OutcomeRecorder {
 public:
  virtual ~OutcomeRecorder() = default;
  virtual void Record(const RequestOutcome& outcome) = 0;
  // Makes the recorder follow `cfg`, which is about to become the live configuration: sets
  // `generation` to the sets its requests record into, and `release` to what retires the
  // previous configuration's series once its last request has ended. On failure nothing
  // changed.
  virtual base::Status LoadRoutes(const config::GlobalSetup& cfg, std::shared_ptr<const RecorderGeneration>& generation,
                                  std::function<void()>& release) = 0;
  // One more (+1) or one fewer (-1) request being proxied to `server`.
  virtual void InFlight(const RecorderGeneration* generation, const config::ServerSetup* server, int delta) = 0;
  // Counts one load of a live configuration: "success" or "error"; it is also the outcome of
  // the last reload.
  virtual void IncConfigReload(std::string_view result) = 0;
  // The outcome of the last reload, for a failure found after its document was counted (a
  // certificate the gateway could not load).
  virtual void SetLastReloadOutcome(bool successful) = 0;
};

// The process-wide recorder; none until metrics are set up.
OutcomeRecorder* GetRecorder();
void SetRecorder(OutcomeRecorder* recorder);

}  // namespace velquor::pipeline
