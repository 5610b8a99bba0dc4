// A batch of access-log events: copies taken from pooled events, with their request ids
// in storage of the batch's own, shared read-only by every sink.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "accesslog/request_event.h"

namespace velquor::accesslog {

class EventBatch {
 public:
  explicit EventBatch(std::size_t capacity) : ids_(new char[capacity * kIdSize]), capacity_(capacity) {
    events_.reserve(capacity);
  }

  // Copies `event`; its VelquorRequestID is copied into the batch (empty stays empty).
  void add(const RequestEvent& event) {
    events_.push_back(event);
    auto& copy = events_.back();
    if (!event.VelquorRequestID.empty() && event.VelquorRequestID.size() <= kIdSize) {
      char* slot = ids_.get() + (events_.size() - 1) * kIdSize;
      std::copy(event.VelquorRequestID.begin(), event.VelquorRequestID.end(), slot);
      copy.VelquorRequestID = std::string_view(slot, event.VelquorRequestID.size());
    } else {
      copy.VelquorRequestID = {};
    }
  }

  std::span<const RequestEvent> events() const { return events_; }
  std::size_t size() const { return events_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  static constexpr std::size_t kIdSize = 36;
  std::vector<RequestEvent> events_;
  std::unique_ptr<char[]> ids_;
  std::size_t capacity_;
};

using SharedBatch = std::shared_ptr<const EventBatch>;

}  // namespace velquor::accesslog
