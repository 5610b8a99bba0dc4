/*
 * Keeps counters, gauges and histograms in memory and gathers them into families, ordered by name,
 * for a scrape. Recording goes to a cell chosen by the calling thread with relaxed atomics, and
 * reading adds the cells up, so a value read during recording is a close view rather than an exact
 * instant. Labelled vectors create a series on the first use of its label values and turn
 * themselves into a family on request. The registry refuses collectors that clash with registered
 * ones, and gathering merges the families that share a name.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <set>
#include <stdexcept>

namespace velquor::metrics {
namespace {

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A failed exchange reloads old, so the sum is worked out afresh from the current value and no
// concurrent addition is lost. Relaxed order is enough because the number publishes no other data.
void atomicAdd(std::atomic<double>& target, double v) {
  double old = target.load(std::memory_order_relaxed);
  while (!target.compare_exchange_weak(old, old + v, std::memory_order_relaxed)) {
  }
}

// A series' labels: the constant ones, then the variable ones with their values.
Labels seriesLabels(const Labels& constLabels, const std::vector<std::string>& names,
                    const std::vector<std::string>& values) {
  Labels out = constLabels;
  // Names and values are paired by position, so values must be at least as long as names;
  // MetricVec::with() admits only keys of the right length.
  for (std::size_t i = 0; i < names.size(); ++i) out.push_back({names[i], values[i]});
  return out;
}

// The descriptors as one text, for telling an equal collector.
std::string identityOf(const std::vector<Desc>& descs) {
  // Type and help are left out: collectors that differ only in those count as equal and are
  // refused as duplicates. A descriptor gw_x with constant label a=1 and variable label b gives
  // gw_x, NUL, a=1, NUL, |, b, NUL, newline.
  std::string id;
  for (const auto& d : descs) {
    id += d.name;
    id.push_back('\0');
    for (const auto& l : d.constLabels) {
      id += l.name;
      id.push_back('=');
      id += l.value;
      id.push_back('\0');
    }
    id.push_back('|');
    for (const auto& v : d.variableLabels) {
      id += v;
      id.push_back('\0');
    }
    id.push_back('\n');
  }
  return id;
}

// Constant and variable names go into one sorted list, so a label that is constant in one
// collector and variable in another still matches.
std::vector<std::string> labelNames(const Desc& d) {
  std::vector<std::string> names;
  for (const auto& l : d.constLabels) names.push_back(l.name);
  names.insert(names.end(), d.variableLabels.begin(), d.variableLabels.end());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Bounds grow by a constant factor: min 1, max 100 and count 3 give 1, 10, 100. Arguments that
// allow no such series give an empty list.
std::vector<double> exponentialBuckets(double min, double max, int count) {
  std::vector<double> out;
  if (count < 1 || min <= 0 || max < min) return out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    out.push_back(count == 1 ? min : min * std::pow(max / min, static_cast<double>(i) / (count - 1)));
  out.back() = max;  // exact, whatever the rounding on the way
  return out;
}

// A thread draws its number on first use and keeps it for life, which spreads threads over the
// shards in turn. With more threads than kShards some share a shard, so the cells must still be
// atomic.
std::size_t threadShard() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// ---- Counter ----

void Counter::add(double amount) {
  // The negated test also catches NaN. A counter never goes down, and a negative amount could not
  // be cast to the unsigned cell.
  if (!(amount > 0) || !std::isfinite(amount)) return;
  Cell& cell = cells_[threadShard()];
  // Whole amounts take a single fetch_add instead of a retry loop and add up without rounding; the
  // limit lies below 2^53, up to which a double holds every integer. Adding 3 and then 2.5 leaves
  // 3 in whole and 2.5 in fraction, read back as 5.5.
  if (amount == std::floor(amount) && amount < 9.0e15) {
    cell.whole.fetch_add(static_cast<uint64_t>(amount), std::memory_order_relaxed);
    return;
  }
  atomicAdd(cell.fraction, amount);
}

double Counter::value() const {
  uint64_t whole = 0;
  double fraction = 0;
  for (const auto& c : cells_) {
    whole += c.whole.load(std::memory_order_relaxed);
    fraction += c.fraction.load(std::memory_order_relaxed);
  }
  return static_cast<double>(whole) + fraction;
}

void Counter::addWithExemplar(double amount, Labels exemplar) {
  add(amount);
  // The lock covers only the exemplar, of which the latest replaces the one before. Plain add()
  // never takes it.
  std::lock_guard lock(exemplarMutex_);
  exemplar_ = Exemplar{std::move(exemplar), amount, nowSeconds()};
}

std::optional<Exemplar> Counter::exemplar() const {
  std::lock_guard lock(exemplarMutex_);
  return exemplar_;
}

// ---- Gauge ----

void Gauge::set(double v) {
  // Writes only what changes: setting the value it already has (a timestamp within the
  // clock's tick) leaves every line shared between the cores.
  if (cells_[0].value.load(std::memory_order_relaxed) != v) cells_[0].value.store(v, std::memory_order_relaxed);
  // The value is the sum of all cells, so the others must be zero once cell 0 holds v: cells 2, 0,
  // -1 become 5, 0, 0 after set(5). The cells change one by one, so a concurrent reader may see a
  // mixture.
  for (std::size_t i = 1; i < kShards; ++i)
    if (cells_[i].value.load(std::memory_order_relaxed) != 0) cells_[i].value.store(0, std::memory_order_relaxed);
}

// A single cell may go below zero: one thread adds 1, another adds -1 in its own shard, and the
// total is still 0.
void Gauge::add(double v) { atomicAdd(cells_[threadShard()].value, v); }

double Gauge::value() const {
  double v = 0;
  for (const auto& c : cells_) v += c.value.load(std::memory_order_relaxed);
  return v;
}

// ---- Histogram ----

Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)), stride_((bounds_->size() + 2 + 7) / 8 * 8) {
  // Seven words more than needed, so that the shards can start on a cache-line boundary.
  const std::size_t words = stride_ * kShards + 7;
  // Each shard holds a word per bound, one for +Inf and one for the sum, rounded up to 8 words (64
  // bytes) so that shards share no cache line. Ten bounds need 12 words and get a stride of 16.
  storage_.reset(new std::atomic<uint64_t>[words]);
  // Zero bits also read as the double 0.0, so the sum words start right as well.
  for (std::size_t i = 0; i < words; ++i) storage_[i].store(0, std::memory_order_relaxed);
  const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
  // An address 16 bytes past a boundary is moved on by 48 bytes, or 6 words. The move is 7 words
  // at most, which the spare words cover.
  cells_ = storage_.get() + ((64 - address % 64) % 64) / sizeof(uint64_t);
}

std::size_t Histogram::bucketOf(double v) const {
  // The first bound not below v (le is inclusive); NaN lands in +Inf.
  const auto& b = *bounds_;
  // Without this test NaN would land in the first bucket, since every comparison with it is false
  // and lower_bound would stop at the start.
  if (std::isnan(v)) return b.size();
  // With bounds 1, 5, 10 the value 5 gives index 1, 5.1 gives 2, and 11 gives 3, the +Inf bucket.
  return static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
}

namespace {
// The sum is a double stored as its bit pattern, because it lives in the same array of integer
// words as the counts. An integer fetch_add on those bits would be meaningless, hence the exchange
// loop.
void addToBits(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t next = std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v);
    if (bits.compare_exchange_weak(old, next, std::memory_order_relaxed)) return;
  }
}
}  // namespace

void Histogram::observe(double v) {
  const std::size_t shard = threadShard();
  bucket(shard, bucketOf(v)).fetch_add(1, std::memory_order_relaxed);
  addToBits(sumBits(shard), v);
}

void Histogram::observeWithExemplar(double v, Labels exemplar) {
  const std::size_t b = bucketOf(v);
  {
    std::lock_guard lock(exemplarMutex_);
    // The slots, one per bucket with +Inf included, are made on first use, so a histogram without
    // exemplars keeps an empty list.
    if (exemplars_.empty()) exemplars_.resize(bounds_->size() + 1);
    exemplars_[b] = Exemplar{std::move(exemplar), v, nowSeconds()};
  }
  const std::size_t shard = threadShard();
  bucket(shard, b).fetch_add(1, std::memory_order_relaxed);
  addToBits(sumBits(shard), v);
}

void Histogram::snapshot(Sample& out) const {
  // The count is the sum of the buckets, so +Inf always equals it; the sum is read apart and
  // may hold an observation more or less than the buckets during recording.
  const std::size_t n = bounds_->size();
  out.buckets.assign(n + 1, 0);
  out.sum = 0;
  for (std::size_t shard = 0; shard < kShards; ++shard) {
    for (std::size_t i = 0; i <= n; ++i) out.buckets[i] += bucket(shard, i).load(std::memory_order_relaxed);
    out.sum += std::bit_cast<double>(sumBits(shard).load(std::memory_order_relaxed));
  }
  // Recording touches one bucket only; the running total here makes them cumulative, as Prometheus
  // expects. Counts 2, 1, 0, 1 become 2, 3, 3, 4, and the count is 4.
  for (std::size_t i = 1; i <= n; ++i) out.buckets[i] += out.buckets[i - 1];
  out.count = out.buckets[n];
  std::lock_guard lock(exemplarMutex_);
  out.bucketExemplars = exemplars_;
}

// ---- MetricVec ----

template <class Series>
MetricVec<Series>::MetricVec(MetricOptions options, std::vector<std::string> variableLabels)
    : options_(std::move(options)), variableLabels_(std::move(variableLabels)) {}

template <class Series>
Series& MetricVec<Series>::with(std::span<const std::string_view> values) {
  if (values.size() != variableLabels_.size())
    throw std::invalid_argument(options_.name + ": expected " + std::to_string(variableLabels_.size()) +
                                " label values, got " + std::to_string(values.size()));
  // The key owns copies, as the caller's views need not outlive the call, and it is built before
  // the lock to keep the locked part short.
  std::vector<std::string> key(values.begin(), values.end());
  std::lock_guard lock(mutex_);
  // A new key yields an empty slot, filled at once under the same lock, so two threads asking for
  // the same values get the same series. The reference may be kept to skip this lookup, but not
  // beyond clear().
  auto& slot = series_[std::move(key)];
  if (!slot) slot = makeSeries();
  return *slot;
}

template <class Series>
void MetricVec<Series>::clear() {
  std::lock_guard lock(mutex_);
  // References handed out earlier by with() must not be used after this; the next with() for the
  // same values starts a new series.
  series_.clear();
}

template <class Series>
void MetricVec<Series>::describe(std::vector<Desc>& out) const {
  out.push_back(Desc{options_.name, options_.help, type(), options_.constLabels, variableLabels_});
}

template <class Series>
void MetricVec<Series>::collect(std::vector<Family>& out) const {
  Family family;
  family.name = options_.name;
  family.help = options_.help;
  family.type = type();
  // Under the family's lock, so that clear() cannot free a series being read; recording on
  // existing series never takes it, only the first use of new label values does.
  std::lock_guard lock(mutex_);
  family.samples.reserve(series_.size());
  for (const auto& [values, series] : series_) {
    Sample sample;
    sample.labels = seriesLabels(options_.constLabels, variableLabels_, values);
    fill(*series, family, sample);
    family.samples.push_back(std::move(sample));
  }
  out.push_back(std::move(family));
}

// The member templates are defined in this source file, so these instantiations are what other
// sources link against; a further series type needs its own line.
template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

void CounterVec::fill(const Counter& series, Family&, Sample& sample) const {
  sample.value = series.value();
  sample.exemplar = series.exemplar();
}

void GaugeVec::fill(const Gauge& series, Family&, Sample& sample) const { sample.value = series.value(); }

HistogramVec::HistogramVec(MetricOptions options, std::vector<std::string> variableLabels, std::vector<double> bounds)
    : MetricVec(std::move(options), std::move(variableLabels)),
      bounds_(std::make_shared<const std::vector<double>>(std::move(bounds))) {}

void HistogramVec::fill(const Histogram& series, Family& family, Sample& sample) const {
  // The bounds belong to the family, not to the sample, so the first series filled sets them for
  // the rest.
  if (family.bounds.empty()) family.bounds = *bounds_;
  series.snapshot(sample);
}

// ---- Registry ----

base::StatusOf<RegistrationRefusal> Registry::registerCollector(std::shared_ptr<Collector> collector) {
  // For a duplicate, the refusal carries the collector already held, so the caller can go on with
  // that one.
  auto refuse = [](std::string message, std::shared_ptr<Collector> existing = nullptr) {
    return base::failWith(RegistrationRefusal{std::move(message), std::move(existing)});
  };
  if (!collector) return refuse("nil collector");
  std::vector<Desc> descs;
  collector->describe(descs);
  for (const auto& d : descs)
    if (d.name.empty()) return refuse("descriptor without a name");
  const std::string identity = identityOf(descs);
  std::lock_guard lock(mutex_);
  if (auto it = byIdentity_.find(identity); it != byIdentity_.end()) {
    if (it->second.collector == collector) return refuse("collector already registered", it->second.collector);
    return refuse("duplicate metrics collector registration attempted", it->second.collector);
  }
  // Sharing a name is allowed when type, help and label names agree and the constant labels
  // differ: the same name with route="a" and with route="b" can both register, and gather() joins
  // them.
  for (const auto& [id, entry] : byIdentity_) {
    for (const auto& mine : descs) {
      for (const auto& theirs : entry.descs) {
        if (mine.name != theirs.name) continue;
        if (mine.type != theirs.type || mine.help != theirs.help || labelNames(mine) != labelNames(theirs))
          return refuse("a previously registered descriptor with the same name \"" + mine.name +
                        "\" has a different type, help text or label names");
        if (mine.constLabels == theirs.constLabels)
          return refuse("descriptor \"" + mine.name + "\" with these constant labels is already registered");
      }
    }
  }
  // Reached only after every check has passed, so a refusal leaves the registry as it was.
  byIdentity_.emplace(identity, Entry{std::move(collector), std::move(descs)});
  return {};
}

bool Registry::unregister(const std::shared_ptr<Collector>& collector) {
  std::lock_guard lock(mutex_);
  for (auto it = byIdentity_.begin(); it != byIdentity_.end(); ++it) {
    // Matches the object itself, not its descriptors: an equal but different collector is not
    // removed and the result is false.
    if (it->second.collector == collector) {
      byIdentity_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<Family> Registry::gather() const {
  // The shared pointers are copied so that collecting runs without the registry's lock. A
  // collector unregistered meanwhile stays alive and may still appear in this result.
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mutex_);
    collectors.reserve(byIdentity_.size());
    for (const auto& [id, entry] : byIdentity_) collectors.push_back(entry.collector);
  }
  std::vector<Family> collected;
  for (const auto& c : collectors) c->collect(collected);

  // Merge by name. A family that disagrees with the first one of its name (a collector
  // building families at scrape time) is left out rather than exposed inconsistently.
  std::map<std::string, Family> byName;
  // The views point at keys of byName, whose nodes stay in place as the map grows.
  std::set<std::string_view> merged;  // families made of several collectors' parts
  for (auto& f : collected) {
    auto [it, inserted] = byName.try_emplace(f.name);
    Family& into = it->second;
    if (inserted) {
      into = std::move(f);
      continue;
    }
    merged.insert(it->first);
    if (into.type != f.type || into.help != f.help || (into.type == MetricType::Histogram && into.bounds != f.bounds))
      continue;
    for (auto& s : f.samples) into.samples.push_back(std::move(s));
  }
  std::vector<Family> out;
  out.reserve(byName.size());
  for (auto& [name, family] : byName) {
    // One collector's family comes sorted already (a vector's series are kept in label-value
    // order); a merged one is sorted by label values, the keys built once per series.
    if (!merged.count(name)) {
      out.push_back(std::move(family));
      continue;
    }
    using Key = std::vector<std::pair<std::string_view, std::string_view>>;
    std::vector<std::pair<Key, std::size_t>> order;
    order.reserve(family.samples.size());
    for (std::size_t i = 0; i < family.samples.size(); ++i) {
      Key k;
      for (const auto& l : family.samples[i].labels) k.emplace_back(l.name, l.value);
      // Sorting by label name makes the key independent of the order in which a collector lists
      // its labels.
      std::sort(k.begin(), k.end());
      order.emplace_back(std::move(k), i);
    }
    // Stability keeps equal keys in the order collected, which is what makes the one kept below
    // the first.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Two series with equal labels (collectors racing at scrape time): keep the first. Decided
    // before any sample moves, since the keys view the samples' strings.
    std::vector<bool> keep(order.size(), true);
    // Equal keys are neighbours after sorting, so comparing with the one before is enough: of
    // three equal series the second and third are dropped.
    for (std::size_t i = 1; i < order.size(); ++i) keep[i] = order[i].first != order[i - 1].first;
    std::vector<Sample> sorted;
    sorted.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      if (keep[i]) sorted.push_back(std::move(family.samples[order[i].second]));
    family.samples = std::move(sorted);
    out.push_back(std::move(family));
  }
  return out;
}

}  // namespace velquor::metrics
