// A Prometheus metric registry of our own: counters, gauges and classic histograms, single
// or as families with variable labels, constant labels, exemplars, and collectors that build
// their samples at scrape time. Exposition is in metrics/exposition.h.
//
//   Registry registry;
//   auto requests = std::make_shared<CounterVec>(
//       MetricOptions{"gw_requests_total", "Total requests.", {{"route", "r1"}}}, {"code"});
//   registry.registerOrReuse(requests);           // or the equal one already registered
//   requests->with({"200"}).inc();                // keep the Counter& for the hot path
//
// Recording is lock-free (atomics); only creating a series or an exemplar takes a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace velquor::metrics {

struct Label {
  std::string name;
  std::string value;
  bool operator==(const Label&) const = default;
};
using Labels = std::vector<Label>;

enum class MetricType { Counter, Gauge, Histogram };

// An exemplar: labels pointing at one event (a request id), its value and wall-clock time.
struct Exemplar {
  Labels labels;
  double value = 0;
  double timestampSeconds = 0;
};

// One series as collected. Histograms carry cumulative bucket counts, one per bound, then
// the +Inf bucket (== count); exemplars, when present, are one per bucket.
struct Sample {
  Labels labels;
  double value = 0;  // counter and gauge
  std::vector<uint64_t> buckets;
  std::vector<std::optional<Exemplar>> bucketExemplars;
  uint64_t count = 0;
  double sum = 0;
  std::optional<Exemplar> exemplar;  // counters
};

struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::Counter;
  std::vector<double> bounds;  // histograms: upper bounds without +Inf
  std::vector<Sample> samples;
};

// What a collector produces: a family name and type, fixed labels and the names of the
// labels its series add.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::Counter;
  Labels constLabels;
  std::vector<std::string> variableLabels;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void describe(std::vector<Desc>& out) const = 0;
  // Appends the collector's families; runs on the scraping thread while recording goes on.
  virtual void collect(std::vector<Family>& out) const = 0;
};

struct MetricOptions {
  std::string name;
  std::string help;
  Labels constLabels;
};

// Upper bounds from `min` to `max`, `count` of them, growing by a constant factor.
std::vector<double> exponentialBuckets(double min, double max, int count);

// ---- series ----

// Counters, in-flight gauges and histograms keep their hot cells in a few shards, one per
// group of threads, each on its own cache line: request threads on different cores do not
// trade the line of a busy series back and forth. Reading sums the shards.
inline constexpr std::size_t kShards = 4;
// The shard of the calling thread, assigned round-robin on its first use.
std::size_t threadShard();

class Counter {
 public:
  void inc() { cells_[threadShard()].whole.fetch_add(1, std::memory_order_relaxed); }
  // Negative or non-finite amounts are ignored: a counter only goes up.
  void add(double amount);
  double value() const;
  // Adds `amount` and keeps `exemplar` (value = amount) as the series' exemplar.
  void addWithExemplar(double amount, Labels exemplar);
  std::optional<Exemplar> exemplar() const;

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> whole{0};
    std::atomic<double> fraction{0};
  };
  Cell cells_[kShards];
  mutable std::mutex exemplarMutex_;
  std::optional<Exemplar> exemplar_;
};

class Gauge {
 public:
  // A gauge is either set (info, counts, timestamps) or moved by add (in-flight requests);
  // set replaces what adds accumulated.
  void set(double v);
  void add(double v);
  void inc() { add(1); }
  void dec() { add(-1); }
  double value() const;

 private:
  struct alignas(64) Cell {
    std::atomic<double> value{0};
  };
  Cell cells_[kShards];
};

class Histogram {
 public:
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);
  void observe(double v);
  // Observes `v` and keeps `exemplar` as the exemplar of the bucket `v` falls in.
  void observeWithExemplar(double v, Labels exemplar);
  // Fills buckets (cumulative), count, sum and exemplars of `out`.
  void snapshot(Sample& out) const;

 private:
  std::size_t bucketOf(double v) const;
  std::shared_ptr<const std::vector<double>> bounds_;
  // Per shard: the bucket counts (not cumulative; last is +Inf), then the sum as the bits of
  // a double, padded to whole cache lines. The count is the buckets' total, so an observation
  // costs two atomic additions on the caller's shard.
  std::size_t stride_;  // 64-bit words per shard, a multiple of 8 (one cache line)
  std::unique_ptr<std::atomic<uint64_t>[]> storage_;
  std::atomic<uint64_t>* cells_;  // storage_, from its first cache-line boundary
  std::atomic<uint64_t>& bucket(std::size_t shard, std::size_t i) const { return cells_[shard * stride_ + i]; }
  std::atomic<uint64_t>& sumBits(std::size_t shard) const { return cells_[shard * stride_ + bounds_->size() + 1]; }
  mutable std::mutex exemplarMutex_;
  std::vector<std::optional<Exemplar>> exemplars_;  // empty until the first exemplar
};

// ---- families of series (the collectors) ----

// A family of series of one type with fixed constant labels and variable label names. The
// series for a set of values is created on first use and lives as long as the family;
// references to it stay valid.
template <class Series>
class MetricVec : public Collector {
 public:
  MetricVec(MetricOptions options, std::vector<std::string> variableLabels);

  // The series for these values, one per variable label, in order. Throws
  // std::invalid_argument on a wrong count (a programming error).
  Series& with(std::span<const std::string_view> values);
  Series& with(std::initializer_list<std::string_view> values) {
    return with(std::span<const std::string_view>(values.begin(), values.size()));
  }
  // The one series of a family without variable labels.
  Series& single() { return with(std::span<const std::string_view>()); }
  // Removes every series; references to them become invalid (callers serialise this with
  // their own use of the series).
  void clear();

  void describe(std::vector<Desc>& out) const override;
  void collect(std::vector<Family>& out) const override;

 protected:
  virtual std::unique_ptr<Series> makeSeries() const = 0;
  virtual MetricType type() const = 0;
  virtual void fill(const Series& series, Family& family, Sample& sample) const = 0;

  MetricOptions options_;
  std::vector<std::string> variableLabels_;

 private:
  mutable std::mutex mutex_;  // guards the map, not the series
  std::map<std::vector<std::string>, std::unique_ptr<Series>, std::less<>> series_;
};

class CounterVec final : public MetricVec<Counter> {
 public:
  using MetricVec::MetricVec;

 protected:
  std::unique_ptr<Counter> makeSeries() const override { return std::make_unique<Counter>(); }
  MetricType type() const override { return MetricType::Counter; }
  void fill(const Counter& series, Family& family, Sample& sample) const override;
};

class GaugeVec final : public MetricVec<Gauge> {
 public:
  using MetricVec::MetricVec;

 protected:
  std::unique_ptr<Gauge> makeSeries() const override { return std::make_unique<Gauge>(); }
  MetricType type() const override { return MetricType::Gauge; }
  void fill(const Gauge& series, Family& family, Sample& sample) const override;
};

class HistogramVec final : public MetricVec<Histogram> {
 public:
  HistogramVec(MetricOptions options, std::vector<std::string> variableLabels, std::vector<double> bounds);

 protected:
  std::unique_ptr<Histogram> makeSeries() const override { return std::make_unique<Histogram>(bounds_); }
  MetricType type() const override { return MetricType::Histogram; }
  void fill(const Histogram& series, Family& family, Sample& sample) const override;

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
};

// ---- registry ----

// Why a registry refused a collector, and the registered collector with equal descriptors
// when that is the reason (nullptr otherwise).
struct RegistrationRefusal {
  std::string message;
  std::shared_ptr<Collector> existing;
};

class Registry {
 public:
  // Registers `collector`. Refuses one whose descriptors equal those of a registered
  // collector (same names, constant labels and variable label names), naming that one as
  // `existing`, and one that disagrees with a registered family on type, help or label names,
  // or that repeats a series another collector already produces.
  base::StatusOf<RegistrationRefusal> registerCollector(std::shared_ptr<Collector> collector);

  // Registers `collector`, or hands back the equal one already registered when it is of the
  // same kind; fails with the refusal's message otherwise. A newly registered collector is
  // appended to `added` (for a caller that may have to roll its registrations back).
  template <class T>
  base::Result<std::shared_ptr<T>> registerOrReuse(std::shared_ptr<T> collector,
                                                   std::vector<std::shared_ptr<Collector>>* added = nullptr) {
    auto registered = registerCollector(collector);
    if (registered) {
      if (added) added->push_back(collector);
      return collector;
    }
    if (auto same = std::dynamic_pointer_cast<T>(registered.error().existing)) return same;
    return base::fail(registered.error().message);
  }

  // Removes `collector`; false when it was not registered.
  bool unregister(const std::shared_ptr<Collector>& collector);

  // Every family of every collector, merged by name and sorted: families by name, series by
  // label values.
  std::vector<Family> gather() const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<Desc> descs;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> byIdentity_;  // identity: the descriptors, serialised
};

}  // namespace velquor::metrics
