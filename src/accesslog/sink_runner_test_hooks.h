// Knobs for tests of the sink runner; the gateway never calls these.
#pragma once

#include <chrono>

namespace velquor::accesslog {

// Minimum time between two "sink write failed" lines of one runner (30 s by default).
void SetSinkFailureLogInterval(std::chrono::nanoseconds interval);
std::chrono::nanoseconds SinkFailureLogInterval();

}  // namespace velquor::accesslog
