/*
 * Supplies the names by which metric families can be selected, built as a new vector on each call.
 */
#include "metrics/families.h"

namespace velquor::metrics {

// The spelling matters: Recorder compares a selected name with its own literals by exact match, so
// a name changed here must change there too. The order is part of the result, as the list is
// checked in that order. The last two entries stand for groups instead of single gw_ families;
// "process" makes Recorder register ProcessCollector.
std::vector<std::string> AllFamilyNames() {
  return {
      "gw_requests_total",
      "gw_request_duration_seconds",
      "gw_upstream_duration_seconds",
      "gw_request_size_bytes",
      "gw_response_size_bytes",
      "gw_in_flight_requests",
      "gw_upstream_last_success_timestamp_seconds",
      "gw_sink_events_total",
      "gw_sink_dropped_total",
      "gw_sink_queue_depth",
      "gw_sink_queue_capacity",
      "gw_sink_last_success_timestamp_seconds",
      "gw_sink_last_write_seconds",
      "gw_access_log_dropped_total",
      "gw_ratelimit_key_utilization",
      "gw_ratelimit_keys",
      "gw_quota_keys_exhausted",
      "gw_unique_callers",
      "gw_unique_caller_ips",
      "gw_auth_failure_unique_ips",
      "gw_unmatched_unique_paths",
      "gw_build_info",
      "gw_config_info",
      "gw_config_reloads_total",
      "gw_routes",
      "gw_metrics_series_overflow_total",
      "gw_usage_store_errors_total",
      "gw_config_last_reload_successful",
      "gw_config_last_reload_timestamp_seconds",
      "gw_upstream_endpoint_healthy",
      "gw_upstream_endpoint_ejected",
      "gw_upstream_endpoint_ejections_total",
      "gw_upstream_endpoint_active_requests",
      "gw_upstream_endpoint_requests_total",
      "gw_upstream_endpoints",
      "gw_upstream_balanced_over_all_total",
      "gw_upstream_discovery_failures_total",
      "gw_upstream_retries_total",
      "gw_upstream_retry_budget_exhausted_total",
      "gw_upstream_overloaded_total",
      "gw_auth_refusals_total",
      kRuntimeFamilyName,
      "process",
  };
}

}  // namespace velquor::metrics
