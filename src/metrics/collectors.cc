#include "metrics/collectors.h"

#include "upstream/pool.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "auth/key_source.h"
#include "auth/refusal.h"
#include "pipeline/gate_holder.h"
#include "usage/shared_store.h"

namespace velquor::metrics {
namespace {

// Not owned here: the log must stay alive for as long as a scrape can load this pointer. Null
// means that no sink metrics are reported.
std::atomic<const accesslog::AccessLog*> gAccessLog{nullptr};

// Starts without samples and bounds; the histogram in LimiterCollector::collect sets its bounds
// afterwards.
Family family(const char* name, const char* help, MetricType type) { return Family{name, help, type, {}, {}}; }

// For counters and gauges, which carry a single value. Histogram samples are filled field by field
// instead.
Sample sample(Labels labels, double value) {
  Sample s;
  s.labels = std::move(labels);
  s.value = value;
  return s;
}

}  // namespace

// The release store pairs with the acquire load in SinkCollector::collect, so a scrape that sees
// the pointer also sees the log as it was fully set up before this call.
void SetAccessLogSnapshotter(const accesslog::AccessLog* log) { gAccessLog.store(log, std::memory_order_release); }

// The order is part of the contract with collect, which fills these entries as f[0] to f[6].
// Moving or inserting one here means renumbering there, or samples land under the wrong name.
void SinkCollector::describe(std::vector<Desc>& out) const {
  out.push_back({"gw_sink_events_total", "Access log events seen by a sink.", MetricType::Counter, {}, {"sink", "result"}});
  out.push_back({"gw_sink_dropped_total", "Access log events dropped by a sink.", MetricType::Counter, {}, {"sink", "reason"}});
  out.push_back({"gw_sink_queue_depth", "Current queue depth of a sink.", MetricType::Gauge, {}, {"sink"}});
  out.push_back({"gw_sink_queue_capacity", "Queue capacity of a sink.", MetricType::Gauge, {}, {"sink"}});
  out.push_back({"gw_sink_last_success_timestamp_seconds", "Unix time of a sink's last successful write.",
                 MetricType::Gauge, {}, {"sink"}});
  out.push_back({"gw_sink_last_write_seconds", "Duration of a sink's last write.", MetricType::Gauge, {}, {"sink"}});
  out.push_back({"gw_access_log_dropped_total", "Access log events dropped before reaching any sink.", MetricType::Counter,
                 {}, {"reason"}});
}

void SinkCollector::collect(std::vector<Family>& out) const {
  // Loaded once into a local, so the whole scrape reads one log even if the pointer is replaced
  // meanwhile.
  const auto* log = gAccessLog.load(std::memory_order_acquire);
  if (!log) return;
  // Building the families from describe keeps name, help and type in one place, and gives the
  // positions used below.
  std::vector<Desc> d;
  describe(d);
  std::vector<Family> f;
  for (const auto& desc : d) f.push_back(Family{desc.name, desc.help, desc.type, {}, {}});
  // Parallel to snap.Dropped: the name at index i labels the count at index i, so both orders must
  // change together.
  static constexpr const char* kReasons[] = {"buffer_full", "send_failed", "panic", "shutdown"};
  for (const auto& snap : log->Snapshots()) {
    f[0].samples.push_back(sample({{"sink", snap.Name}, {"result", "in"}}, static_cast<double>(snap.In)));
    f[0].samples.push_back(sample({{"sink", snap.Name}, {"result", "written"}}, static_cast<double>(snap.Written)));
    for (int i = 0; i < 4; ++i)
      f[1].samples.push_back(sample({{"sink", snap.Name}, {"reason", kReasons[i]}}, static_cast<double>(snap.Dropped[i])));
    f[2].samples.push_back(sample({{"sink", snap.Name}}, snap.QueueDepth));
    f[3].samples.push_back(sample({{"sink", snap.Name}}, snap.QueueCap));
    // A time of zero means that there is no successful write to report. The series is then left
    // out, since a value of 0 would read as a success in 1970.
    if (snap.LastSuccess.time_since_epoch().count() != 0)
      f[4].samples.push_back(sample(
          {{"sink", snap.Name}},
          static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(snap.LastSuccess.time_since_epoch()).count())));
    // Converts to fractional seconds whatever the unit of LastLatency: 250 ms becomes 0.25.
    f[5].samples.push_back(sample({{"sink", snap.Name}}, std::chrono::duration<double>(snap.LastLatency).count()));
  }
  // Counted by the log as a whole and not per sink, so it is added once, outside the loop, and
  // appears even when there are no sinks.
  f[6].samples.push_back(sample({{"reason", "enqueue_full"}}, static_cast<double>(log->EnqueueDropped())));
  for (auto& one : f) out.push_back(std::move(one));
}

namespace {

struct UpstreamFamily {
  const char* name;
  const char* help;
  MetricType type;
  std::vector<std::string> labels;
};
// UpstreamCollector::collect addresses these rows by position, f[0] for the healthy gauge up to
// f[10] for the overload counter. A new row is best added at the end; anywhere else shifts the
// indexes after it. The labels are used by describe only, so the samples must spell the same label
// names themselves.
const UpstreamFamily kUpstreamFamilies[] = {
    {"gw_upstream_endpoint_healthy", "Whether the endpoint passed its last health checks (1) or not (0).",
     MetricType::Gauge, {"upstream", "endpoint"}},
    {"gw_upstream_endpoint_ejected", "Whether the endpoint is ejected after consecutive failures (1) or not (0).",
     MetricType::Gauge, {"upstream", "endpoint"}},
    {"gw_upstream_endpoint_ejections_total", "Times the endpoint was ejected after consecutive failures.",
     MetricType::Counter, {"upstream", "endpoint"}},
    {"gw_upstream_endpoint_active_requests", "Requests in flight to the endpoint.", MetricType::Gauge,
     {"upstream", "endpoint"}},
    {"gw_upstream_endpoint_requests_total", "Attempts at the endpoint by how they ended.", MetricType::Counter,
     {"upstream", "endpoint", "outcome"}},
    {"gw_upstream_endpoints", "Endpoints of the upstream: usable ones and all of them.", MetricType::Gauge,
     {"upstream", "state"}},
    {"gw_upstream_balanced_over_all_total",
     "Requests balanced over every endpoint because none was usable.", MetricType::Counter, {"upstream"}},
    {"gw_upstream_discovery_failures_total", "DNS lookups of the upstream's names that failed or found nothing.",
     MetricType::Counter, {"upstream"}},
    {"gw_upstream_retries_total", "Requests made again after a failed attempt, by what failed.", MetricType::Counter,
     {"upstream", "reason"}},
    {"gw_upstream_retry_budget_exhausted_total",
     "Retries not made because the upstream's retry budget was spent; the failure went to the client.",
     MetricType::Counter, {"upstream"}},
    {"gw_upstream_overloaded_total", "Requests refused with 503 by one of the upstream's overload limits.",
     MetricType::Counter, {"upstream", "limit"}},
};

}  // namespace

void UpstreamCollector::describe(std::vector<Desc>& out) const {
  for (const auto& f : kUpstreamFamilies) out.push_back({f.name, f.help, f.type, {}, f.labels});
}

void UpstreamCollector::collect(std::vector<Family>& out) const {
  auto gate = pipeline::GetGate();
  if (!gate) return;
  std::vector<Family> f;
  // One family per table row, in table order, so that f[i] belongs to row i.
  for (const auto& one : kUpstreamFamilies) f.push_back(family(one.name, one.help, one.type));
  // Taken once before the walk, so that ejection is judged at the same instant for all endpoints
  // of all pools.
  const auto now = upstream::Clock::now();
  gate->WalkPools([&](const std::string& server, const upstream::Pool& pool) {
    // Fetched once per pool, so the per-endpoint samples and the usable and total counts below
    // describe the same set even if the pool gets a new one during the scrape.
    auto set = pool.endpoints();
    std::size_t usable = 0;
    for (const auto& e : set->endpoints()) {
      const upstream::EndpointState& s = *e.state;
      const Labels labels{{"upstream", server}, {"endpoint", s.address}};
      // The relaxed loads here and below read each value on its own. Numbers of one endpoint may
      // stem from slightly different moments, which is acceptable for metrics and puts no lock on
      // the request path.
      const bool healthy = s.health.load(std::memory_order_relaxed) == upstream::Health::healthy;
      const bool ejected = s.ejectedAt(now);
      // Adds 1 only for an endpoint that is healthy and not ejected: three healthy endpoints, one
      // of them ejected, count as 2 usable out of 3.
      usable += healthy && !ejected;
      f[0].samples.push_back(sample(labels, healthy ? 1 : 0));
      f[1].samples.push_back(sample(labels, ejected ? 1 : 0));
      f[2].samples.push_back(sample(labels, static_cast<double>(s.ejectionsTotal.load(std::memory_order_relaxed))));
      f[3].samples.push_back(sample(labels, static_cast<double>(s.active.load(std::memory_order_relaxed))));
      // Outcomes that have not occurred are reported as 0 as well, so their series exist before
      // the first event. The outcome values must run from 0 to kOutcomeCount - 1 without gaps, as
      // the index is cast to the enum.
      for (int i = 0; i < upstream::kOutcomeCount; ++i) {
        Labels withOutcome = labels;
        withOutcome.push_back({"outcome", upstream::outcomeName(static_cast<upstream::Outcome>(i))});
        f[4].samples.push_back(
            sample(std::move(withOutcome), static_cast<double>(s.outcomes[i].load(std::memory_order_relaxed))));
      }
    }
    // Added for a pool without endpoints too, where both states read 0.
    f[5].samples.push_back(sample({{"upstream", server}, {"state", "usable"}}, static_cast<double>(usable)));
    f[5].samples.push_back(sample({{"upstream", server}, {"state", "total"}}, static_cast<double>(set->size())));
    f[6].samples.push_back(sample({{"upstream", server}}, static_cast<double>(pool.balancedOverAll())));
    f[7].samples.push_back(sample({{"upstream", server}}, static_cast<double>(pool.discoveryFailures())));
    // Only upstreams that retry or set limits carry these series.
    const auto& policy = pool.settings();
    // Without this test an upstream that does not retry would show a row of constant zeros for
    // each reason.
    if (pool.retriesConfigured()) {
      for (std::size_t i = 0; i < upstream::kRetryReasons; ++i) {
        const auto reason = static_cast<upstream::RetryReason>(i);
        f[8].samples.push_back(sample({{"upstream", server}, {"reason", std::string(upstream::retryReasonLabel(reason))}},
                                      static_cast<double>(pool.retries(reason))));
      }
      f[9].samples.push_back(sample({{"upstream", server}}, static_cast<double>(pool.budgetExhausted())));
    }
    // In this loop `set` is a flag that hides the endpoint set above. It tells whether the limit
    // is configured at all, so a limit configured as 0 still gets its series.
    for (auto [limit, set] : {std::pair{upstream::OverloadLimit::maxConnections, policy.maxConnections.has_value()},
                              std::pair{upstream::OverloadLimit::maxPendingRequests, policy.maxPendingRequests.has_value()},
                              std::pair{upstream::OverloadLimit::maxRequests, policy.maxRequests.has_value()}})
      if (set)
        f[10].samples.push_back(sample({{"upstream", server}, {"limit", std::string(upstream::overloadLimitLabel(limit))}},
                                       static_cast<double>(pool.overloaded(limit))));
  });
  // All eleven families are handed over, including those that received no sample, for example the
  // retry counters when no upstream retries.
  for (auto& one : f) out.push_back(std::move(one));
}

void LimiterCollector::describe(std::vector<Desc>& out) const {
  out.push_back({"gw_ratelimit_key_utilization", "Distribution of per-key utilization ratio for a usage control rule.",
                 MetricType::Histogram, {}, {"rule"}});
  out.push_back({"gw_ratelimit_keys", "Number of active keys for a usage control rule.", MetricType::Gauge, {}, {"rule"}});
  out.push_back({"gw_quota_keys_exhausted", "Number of keys that exhausted their quota.", MetricType::Gauge, {}, {"rule"}});
}

void LimiterCollector::collect(std::vector<Family>& out) const {
  auto gate = pipeline::GetGate();  // the current gate: a scrape after a swap sees the new limiters
  if (!gate) return;
  // Upper bounds of the utilization buckets, inclusive. The last one is 1, so keys above their
  // limit show up only in the total count.
  static const std::vector<double> kBounds{0.5, 0.8, 0.9, 1};
  struct Totals {
    bool quota = false;
    uint64_t count = 0, exhausted = 0;
    double sum = 0;
    // One counter per bound, without the final catch-all bucket, which is added when the sample is
    // built.
    std::vector<uint64_t> buckets = std::vector<uint64_t>(kBounds.size(), 0);
  };
  std::map<std::string, Totals> byRule;  // ordered, and one series per rule
  gate->WalkLimiters([&](std::string_view rule, bool isQuota, const usage::UsageLimiter& limiter) {
    // Creates the entry even when the limiter holds no keys, so such a rule is reported with 0
    // keys. Several limiters under one rule name add up in the same entry.
    Totals& t = byRule[std::string(rule)];
    // Stays true once one limiter of the rule is a quota, whatever the order of the walk.
    t.quota = t.quota || isQuota;
    // Called under the limiter's lock: arithmetic on local counters only.
    limiter.ForEachUtilization([&](double u) {
      ++t.count;
      t.sum += u;
      // Buckets are cumulative, so a value counts in each bucket whose bound it does not exceed:
      // 0.85 raises those for 0.9 and 1, while 1.2 raises none.
      for (std::size_t i = 0; i < kBounds.size(); ++i)
        if (u <= kBounds[i]) ++t.buckets[i];
      if (isQuota && u >= 1) ++t.exhausted;
    });
  });
  Family utilization = family("gw_ratelimit_key_utilization",
                              "Distribution of per-key utilization ratio for a usage control rule.", MetricType::Histogram);
  utilization.bounds = kBounds;
  Family keys = family("gw_ratelimit_keys", "Number of active keys for a usage control rule.", MetricType::Gauge);
  Family exhausted = family("gw_quota_keys_exhausted", "Number of keys that exhausted their quota.", MetricType::Gauge);
  for (const auto& [rule, t] : byRule) {
    Sample h;
    h.labels = {{"rule", rule}};
    h.buckets = t.buckets;
    // The catch-all bucket equals the total count. Utilizations of 0.4, 0.85 and 1.2 give the
    // buckets 1, 1, 2, 2 and 3, with a count of 3 and a sum of 2.45.
    h.buckets.push_back(t.count);
    h.count = t.count;
    h.sum = t.sum;
    utilization.samples.push_back(std::move(h));
    keys.samples.push_back(sample({{"rule", rule}}, static_cast<double>(t.count)));
    // Rules without a quota get no series here, as nothing was counted for them and a 0 would
    // suggest a quota that nobody has used up.
    if (t.quota) exhausted.samples.push_back(sample({{"rule", rule}}, static_cast<double>(t.exhausted)));
  }
  out.push_back(std::move(utilization));
  out.push_back(std::move(keys));
  out.push_back(std::move(exhausted));
}

namespace {
constexpr const char* kStoreErrorsHelp =
    "Usage decisions the shared store could not make (unreachable, too slow or an error reply); each took the fail "
    "policy.";
constexpr const char* kStoreUpHelp =
    "Whether the shared usage store is reachable (1) or not (0): its connections set up, none failing.";
}  // namespace

void UsageStoreCollector::describe(std::vector<Desc>& out) const {
  if (errors_) out.push_back({"gw_usage_store_errors_total", kStoreErrorsHelp, MetricType::Counter, {}, {}});
  if (up_) out.push_back({"gw_usage_store_up", kStoreUpHelp, MetricType::Gauge, {}, {}});
}

void UsageStoreCollector::collect(std::vector<Family>& out) const {
  auto* store = usage::GetSharedUsageStore();
  if (!store) return;
  if (errors_) {
    Family errors = family("gw_usage_store_errors_total", kStoreErrorsHelp, MetricType::Counter);
    errors.samples.push_back(sample({}, static_cast<double>(store->errorCount())));
    out.push_back(std::move(errors));
  }
  if (up_) {
    Family up = family("gw_usage_store_up", kStoreUpHelp, MetricType::Gauge);
    up.samples.push_back(sample({}, store->reachable() ? 1 : 0));
    out.push_back(std::move(up));
  }
}

namespace {
constexpr const char* kRefusalsHelp = "Requests whose token an auth method refused, by reason.";
constexpr const char* kKeyFetchesHelp = "Fetches of an identity provider's keys, by outcome.";
constexpr const char* kKeysHelp = "Keys held from an identity provider (the set in use).";
constexpr const char* kKeysAgeHelp = "Seconds since the keys in use were fetched from an identity provider.";
}  // namespace

// refusals_ and sources_ switch the two halves on separately. collect makes the same tests, so it
// produces just the families announced here.
void AuthCollector::describe(std::vector<Desc>& out) const {
  if (refusals_) out.push_back({"gw_auth_refusals_total", kRefusalsHelp, MetricType::Counter, {}, {"reason"}});
  if (!sources_) return;
  out.push_back({"gw_auth_key_fetches_total", kKeyFetchesHelp, MetricType::Counter, {}, {"source", "outcome"}});
  out.push_back({"gw_auth_keys", kKeysHelp, MetricType::Gauge, {}, {"source"}});
  out.push_back({"gw_auth_keys_age_seconds", kKeysAgeHelp, MetricType::Gauge, {}, {"source"}});
}

void AuthCollector::collect(std::vector<Family>& out) const {
  if (refusals_) {
    Family refusals = family("gw_auth_refusals_total", kRefusalsHelp, MetricType::Counter);
    // Walks the reasons by index and reports each one, also at 0, so a reason has its series
    // before its first refusal. Refusal values must therefore be contiguous from 0.
    for (std::size_t i = 0; i < auth::kRefusalCount; ++i) {
      const auto why = static_cast<auth::Refusal>(i);
      refusals.samples.push_back(
          sample({{"reason", std::string(auth::refusalName(why))}}, static_cast<double>(auth::refusalsCounted(why))));
    }
    out.push_back(std::move(refusals));
  }
  if (!sources_) return;
  Family fetches = family("gw_auth_key_fetches_total", kKeyFetchesHelp, MetricType::Counter);
  Family keys = family("gw_auth_keys", kKeysHelp, MetricType::Gauge);
  Family age = family("gw_auth_keys_age_seconds", kKeysAgeHelp, MetricType::Gauge);
  // One reading for all ages, from the system clock because fetchedAt is a time of that clock.
  const auto now = std::chrono::system_clock::now();
  // Two sources with one reference and different CA bundles add up under one label.
  std::map<std::string, auth::KeySource::Stats> bySource;
  auto& registry = auth::KeySources::process();
  // Sources that ended still count their fetches, so that a counter never goes down.
  for (const auto& [name, counts] : registry.endedFetches()) {
    // A name seen for the first time starts from an empty entry. Only the fetch counts are added
    // for ended sources; their keys and fetch time are no longer in use.
    auto& sum = bySource[name];
    sum.fetchesOk += counts.first;
    sum.fetchesFailed += counts.second;
  }
  // Labels that have at least one live source. bySource alone cannot tell, since it also holds
  // names known only from ended sources.
  std::set<std::string> anyLive;
  for (const auto& source : registry.live()) {
    anyLive.insert(auth::KeySources::label(source->site()));
    auto stats = source->stats();
    // Joins the counts of ended sources with the same label: 3 successful fetches from an ended
    // source and 2 from a live one are reported as 5.
    auto& sum = bySource[auth::KeySources::label(source->site())];
    sum.fetchesOk += stats.fetchesOk;
    sum.fetchesFailed += stats.fetchesFailed;
    sum.keys += stats.keys;
    // Keeps the latest fetch among sources sharing a label, so the age describes the freshest set,
    // while the key counts are summed.
    sum.fetchedAt = std::max(sum.fetchedAt, stats.fetchedAt);
  }
  for (const auto& [name, stats] : bySource) {
    fetches.samples.push_back(sample({{"source", name}, {"outcome", "ok"}}, static_cast<double>(stats.fetchesOk)));
    fetches.samples.push_back(
        sample({{"source", name}, {"outcome", "failed"}}, static_cast<double>(stats.fetchesFailed)));
    // The counters above are already added at this point; a label without a live source keeps
    // those and loses its gauges.
    if (!anyLive.contains(name)) continue;  // the gauges are of sources in use
    keys.samples.push_back(sample({{"source", name}}, static_cast<double>(stats.keys)));
    // A fetch time of zero means that no fetch is recorded. The age is then left out, because it
    // would come out as the decades since 1970.
    if (stats.fetchedAt.time_since_epoch().count() != 0)
      age.samples.push_back(
          sample({{"source", name}}, std::chrono::duration<double>(now - stats.fetchedAt).count()));
  }
  out.push_back(std::move(fetches));
  out.push_back(std::move(keys));
  out.push_back(std::move(age));
}

// HyperLogLog estimates the number of distinct values without storing them, so these gauges are
// close to the true count but not exact. The label sets differ: caller figures are split by route
// and window, failures by auth method, and unmatched paths form one series without labels.
void UniqueCallerCollector::describe(std::vector<Desc>& out) const {
  out.push_back({"gw_unique_callers", "Approximate distinct callers per route (HyperLogLog).", MetricType::Gauge, {},
                 {"route", "window"}});
  out.push_back({"gw_unique_caller_ips", "Approximate distinct caller IPs per route (HyperLogLog).", MetricType::Gauge,
                 {}, {"route", "window"}});
  out.push_back({"gw_auth_failure_unique_ips", "Approximate distinct IPs failing auth (HyperLogLog).", MetricType::Gauge,
                 {}, {"auth_method"}});
  out.push_back({"gw_unmatched_unique_paths", "Approximate distinct unmatched request paths (HyperLogLog).",
                 MetricType::Gauge, {}, {}});
}

void ProcessCollector::describe(std::vector<Desc>& out) const {
  out.push_back({"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter, {}, {}});
  out.push_back({"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, {}, {}});
  out.push_back({"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, {}, {}});
  out.push_back({"process_open_fds", "Number of open file descriptors.", MetricType::Gauge, {}, {}});
  out.push_back({"process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, {}, {}});
  out.push_back({"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                 MetricType::Gauge, {}, {}});
}

// Reads the process figures from Linux's /proc. The families are appended at the very end, so a
// missing or short stat file leaves the output untouched instead of half filled.
void ProcessCollector::collect(std::vector<Family>& out) const {
  // /proc/self/stat: fields after the command (which may hold blanks) start at ") ".
  std::ifstream statFile("/proc/self/stat");
  // The extra parentheses around the first iterator keep the compiler from taking this line as a
  // function declaration.
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // Searched from the end because the command may contain ") " itself; the fields after it hold no
  // parenthesis.
  auto close = stat.rfind(") ");
  if (close == std::string::npos) return;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  // Field n of the man page is f[n - 3] here.
  if (f.size() < 22) return;
  // The kernel reports CPU and start times in clock ticks: at 100 ticks per second, 1234 ticks are
  // 12.34 seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Fields 14 and 15 of the man page, hence the indexes 11 and 12.
  const double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;  // utime, stime
  // Field 22: ticks between system boot and the start of this process, not a time of day.
  const double startTicks = std::stod(f[19]);
  const double vsize = std::stod(f[20]);
  // Field 24 counts pages and needs the page size, whereas the virtual size in field 23 is already
  // in bytes.
  const double rss = std::stod(f[21]) * pageSize;
  double bootTime = 0;
  std::ifstream procStat("/proc/stat");
  for (std::string line; std::getline(procStat, line);)
    if (line.rfind("btime ", 0) == 0) bootTime = std::stod(line.substr(6));
  int fds = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    // The leading dot excludes "." and ".."; the other entries are named by descriptor number.
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++fds;
    closedir(dir);
    // Done inside the branch, so a directory that cannot be opened gives 0 and not -1.
    --fds;  // the descriptor of the listing itself
  }
  // Zeroed first, so a failing getrlimit reports 0 instead of an undefined value. The soft limit,
  // rlim_cur, is the one that is reported.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  auto one = [&](const char* name, const char* help, MetricType type, double value) {
    Family fam = family(name, help, type);
    fam.samples.push_back(sample({}, value));
    out.push_back(std::move(fam));
  };
  one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter, cpu);
  one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, rss);
  one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, vsize);
  one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, fds);
  one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
      static_cast<double>(limit.rlim_cur));
  // Boot time plus ticks since boot turned into seconds: a boot at 1000000 and 5000 ticks at 100
  // per second give 1000050.
  one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
      bootTime + startTicks / ticks);
}

}  // namespace velquor::metrics
