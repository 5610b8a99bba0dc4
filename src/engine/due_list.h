// Per-worker lists of entries that fall due a fixed delay after they were listed.
#pragma once

#include <chrono>
#include <memory>

#include "engine/engine_internal.h"

namespace velquor::engine {

// An entry of a DueList: intrusive links, so that listing costs no allocation.
class DueListEntry {
 public:
  DueListEntry() = default;
  DueListEntry(const DueListEntry&) = delete;
  DueListEntry& operator=(const DueListEntry&) = delete;

  bool listed() const { return listed_; }
  // Called by the list's ticker once the entry has been listed for the list's delay; the
  // entry is off the list by then.
  virtual void becameDue() = 0;

 protected:
  ~DueListEntry() = default;

 private:
  friend class DueList;
  DueListEntry* prev_ = nullptr;
  DueListEntry* next_ = nullptr;
  std::chrono::steady_clock::time_point since_{};
  bool listed_ = false;
};

// Entries of one worker listed in the order they came, each falling due `delay` after it
// was listed. Listing and delisting are a few pointer writes; one timer per list wakes the
// oldest entries, so an entry that leaves before its delay costs no timer operation.
// A list belongs to one thread (see forThisThread in its users).
class DueList {
 public:
  explicit DueList(std::chrono::milliseconds delay) : delay_(delay) {}
  DueList(const DueList&) = delete;
  DueList& operator=(const DueList&) = delete;

  void add(DueListEntry* e, const asio::any_io_executor& ex,
           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    e->since_ = now;
    e->prev_ = tail_;
    e->next_ = nullptr;
    if (tail_) tail_->next_ = e;
    else head_ = e;
    tail_ = e;
    e->listed_ = true;
    if (!ticker_) ticker_ = std::make_unique<asio::steady_timer>(ex);
    if (!ticking_) tick();
  }

  void remove(DueListEntry* e) {
    if (!e->listed_) return;
    if (e->prev_) e->prev_->next_ = e->next_;
    else head_ = e->next_;
    if (e->next_) e->next_->prev_ = e->prev_;
    else tail_ = e->prev_;
    e->prev_ = e->next_ = nullptr;
    e->listed_ = false;
  }

 private:
  void tick() {
    ticking_ = true;
    ticker_->expires_after(delay_);
    ticker_->async_wait([this](error_code ec) {
      ticking_ = false;
      if (ec) return;
      auto due = std::chrono::steady_clock::now() - delay_;
      // Oldest first: stop at the first one that has not waited long enough.
      while (head_ && head_->since_ <= due) {
        DueListEntry* e = head_;
        remove(e);
        e->becameDue();
      }
      if (head_) tick();
    });
  }

  const std::chrono::milliseconds delay_;
  DueListEntry* head_ = nullptr;
  DueListEntry* tail_ = nullptr;
  std::unique_ptr<asio::steady_timer> ticker_;
  bool ticking_ = false;
};

}  // namespace velquor::engine
