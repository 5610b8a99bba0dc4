// Collectors whose series are computed at scrape time from state that lives elsewhere: the
// access log's sink statistics, the current gate's limiters, the unique-caller sketches and
// the process itself.
#pragma once

#include <atomic>
#include <vector>

#include "accesslog/access_log.h"
#include "metrics/registry.h"
#include "metrics/unique_callers.h"

namespace velquor::metrics {

// The access log the sink collector reads; none (the default) leaves its families out.
void SetAccessLogSnapshotter(const accesslog::AccessLog* log);

// gw_sink_* and gw_access_log_dropped_total.
class SinkCollector final : public Collector {
 public:
  void describe(std::vector<Desc>& out) const override;
  void collect(std::vector<Family>& out) const override;
};

// gw_ratelimit_key_utilization, gw_ratelimit_keys and gw_quota_keys_exhausted of the current
// gate's limiters. A rule bound at several places is summed into one series per rule, so that
// the page never holds two series with the same labels.
class LimiterCollector final : public Collector {
 public:
  void describe(std::vector<Desc>& out) const override;
  void collect(std::vector<Family>& out) const override;
};

// gw_usage_store_errors_total: decisions the shared usage store could not make, each of
// which took the fail policy; gw_usage_store_up: whether the store is reachable now (1/0),
// from its connections' state. Both absent with the in-memory limiters.
class UsageStoreCollector final : public Collector {
 public:
  UsageStoreCollector(bool errors, bool up) : errors_(errors), up_(up) {}
  void describe(std::vector<Desc>& out) const override;
  void collect(std::vector<Family>& out) const override;

 private:
  bool errors_;
  bool up_;
};

// gw_auth_refusals_total: tokens refused since the process started, by reason; and the
// identity providers' key sources: fetches by outcome, keys held, age of the keys in use.
class AuthCollector final : public Collector {
 public:
  AuthCollector(bool refusals, bool sources) : refusals_(refusals), sources_(sources) {}
  void describe(std::vector<Desc>& out) const override;
  void collect(std::vector<Family>& out) const override;

 private:
  bool refusals_;
  bool sources_;
};

class UniqueCallerCollector final : public Collector {
 public:
  explicit UniqueCallerCollector(const UniqueCallerTracker& tracker) : tracker_(tracker) {}
  void describe(std::vector<Desc>& out) const override;
  void collect(std::vector<Family>& out) const override { tracker_.collect(out); }

 private:
  const UniqueCallerTracker& tracker_;
};

// The endpoint pools of the current gate's servers: health, ejection, active requests and
// attempts by outcome of each endpoint (bounded by the configuration and the DNS answers
// it allows), and per server the usable endpoints and the picks made among all of them.
class UpstreamCollector final : public Collector {
 public:
  void describe(std::vector<Desc>& out) const override;
  void collect(std::vector<Family>& out) const override;
};

// The standard process_* families, read from /proc at scrape time.
class ProcessCollector final : public Collector {
 public:
  void describe(std::vector<Desc>& out) const override;
  void collect(std::vector<Family>& out) const override;
};

}  // namespace velquor::metrics
