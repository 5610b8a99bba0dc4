// The access-log sink that posts each batch to the control plane.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "accesslog/sink_runner.h"

namespace velquor::accesslog {

class ControlPlaneSink : public EventSink {
 public:
  // The part of the control plane client this sink needs.
  class Poster {
   public:
    virtual ~Poster() = default;
    // Posts the JSON body of one batch; gives up by `deadline`. Succeeds when the control
    // plane accepted it.
    virtual base::Status Post(Deadline deadline, const std::string& jsonBody) = 0;
  };

  // Each post waits first for a random delay below `jitter` (none when not positive), so
  // that gateways flushing at the same moment do not post at once.
  ControlPlaneSink(std::shared_ptr<Poster> poster, std::chrono::nanoseconds jitter);

  base::Status Close(Deadline deadline) override;
  std::string Name() const override;
  base::Status Write(Deadline deadline, const EventBatch& batch) override;

  // {"batch":[...]} with one object per event, keys as in the access-log line.
  static std::string Body(const EventBatch& batch);

 private:
  std::shared_ptr<Poster> poster_;
  std::chrono::nanoseconds jitter_;
};

}  // namespace velquor::accesslog
