/*
 * Renders a batch as one JSON body and hands it to the poster, whose status becomes the sink's.
 * With a positive jitter, Write first sleeps for a random time on the calling thread, and that
 * wait counts against the caller's deadline.
 */
#include "accesslog/control_plane_sink.h"

#include <thread>
#include <utility>

#include "accesslog/event_line.h"
#include "accesslog/request_event.h"

namespace velquor::accesslog {

using namespace std::chrono;

ControlPlaneSink::ControlPlaneSink(std::shared_ptr<Poster> poster, nanoseconds jitter)
    : poster_(std::move(poster)), jitter_(jitter) {}

base::Status ControlPlaneSink::Close(Deadline) { return {}; }

std::string ControlPlaneSink::Name() const { return "controlplane"; }

std::string ControlPlaneSink::Body(const EventBatch& batch) {
  std::string body = "{\"batch\":[";
  bool first = true;
  for (const auto& e : batch.events()) {
    if (!first) body += ',';
    first = false;
    AppendEventLine(body, e);
    // The separator is the comma added above, so two events give {"batch":[{...},{...}]} and an
    // empty batch gives {"batch":[]}.
    body.pop_back();  // the line's "\n"
  }
  body += "]}";
  return body;
}

base::Status ControlPlaneSink::Write(Deadline deadline, const EventBatch& batch) {
  if (jitter_.count() > 0) {
    // The remainder keeps the delay below the jitter: 5 ns gives 0 to 4.
    auto delay = nanoseconds(static_cast<int64_t>(fastRandom() % static_cast<uint64_t>(jitter_.count())));
    auto until = steady_clock::now() + delay;
    if (until >= deadline) {
      std::this_thread::sleep_until(deadline);
      return base::fail("context deadline exceeded");
    }
    std::this_thread::sleep_until(until);
  }
  return poster_->Post(deadline, Body(batch));
}

}  // namespace velquor::accesslog
