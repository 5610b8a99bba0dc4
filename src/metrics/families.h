// The selectable Prometheus metric families, in the order the support server's
// --sPrometheusMetrics list is checked against.
#pragma once

#include <string>
#include <vector>

namespace velquor::metrics {

// Name that selects the runtime's own metrics; like "process", it is accepted but ties
// no family to the registry.
inline constexpr const char* kRuntimeFamilyName = "cxx_runtime";

std::vector<std::string> AllFamilyNames();

}  // namespace velquor::metrics
