// A batch of access-log events taken from pooled events, with their request ids in storage
// of the batch's own, shared read-only by every sink.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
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
    nextSlot() = event;
    keepId(event.VelquorRequestID);
  }
  // Takes `event`'s contents and leaves it those of a slot used before (strings with their
  // storage), so that neither side allocates once the batch is reused; the caller clears it.
  void take(RequestEvent& event) {
    std::swap(nextSlot(), event);
    keepId(events_[size_ - 1].VelquorRequestID);
  }
  // Empty again, keeping the slots' storage for the next use.
  void reset() { size_ = 0; }

  std::span<const RequestEvent> events() const { return {events_.data(), size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  RequestEvent& nextSlot() {
    if (size_ == events_.size()) events_.emplace_back();
    return events_[size_++];
  }
  // Points the newest event's id at the batch's own copy of it.
  void keepId(std::string_view id) {
    auto& slot = events_[size_ - 1];
    if (!id.empty() && id.size() <= kIdSize && size_ <= capacity_) {
      char* copy = ids_.get() + (size_ - 1) * kIdSize;
      std::copy(id.begin(), id.end(), copy);
      slot.VelquorRequestID = std::string_view(copy, id.size());
    } else {
      slot.VelquorRequestID = {};
    }
  }

  static constexpr std::size_t kIdSize = 36;
  std::vector<RequestEvent> events_;  // slots; the first size_ are the batch
  std::size_t size_ = 0;
  std::unique_ptr<char[]> ids_;
  std::size_t capacity_;
};

using SharedBatch = std::shared_ptr<const EventBatch>;

}  // namespace velquor::accesslog
