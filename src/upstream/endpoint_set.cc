/*
 * Turns weighted endpoints into lookup tables, so that a pick costs one array access. The
 * constructor reduces the weights, then builds only the table its balancing policy needs: repeated
 * indices for random draws, a smooth order for round robin, or a Maglev table for hashing. The
 * tables hold indices into endpoints_, so they are valid only for that vector in that order.
 */
#include "upstream/endpoint_set.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <numeric>

namespace velquor::upstream {
namespace {

bool isPrime(std::uint32_t n) {
  if (n < 2) return false;
  for (std::uint32_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

// The weights divided by their greatest common divisor: the shortest tables with the same
// proportions.
std::vector<std::uint32_t> reducedWeights(const std::vector<Endpoint>& endpoints) {
  // Starting from 0 works because gcd(0, w) is w. Weights 4 and 6 become 2 and 3; if all are 0,
  // the divisor is raised to 1 to avoid dividing by zero.
  std::uint32_t divisor = 0;
  for (const auto& e : endpoints) divisor = std::gcd(divisor, e.weight);
  std::vector<std::uint32_t> out;
  for (const auto& e : endpoints) out.push_back(e.weight / std::max(divisor, 1u));
  return out;
}

// Each index `weight` times, in the order smooth weighted round robin visits them: the
// heaviest never comes twice in a row while a lighter one waits too long.
std::vector<std::uint32_t> smoothOrder(const std::vector<std::uint32_t>& weights) {
  const std::int64_t total = std::accumulate(weights.begin(), weights.end(), std::int64_t{0});
  std::vector<std::int64_t> current(weights.size(), 0);
  std::vector<std::uint32_t> order;
  order.reserve(static_cast<std::size_t>(total));
  for (std::int64_t n = 0; n < total; ++n) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
      current[i] += weights[i];
      // The strict comparison gives ties to the lower index. Weights 2 and 1 yield 0, 1, 0, after
      // which all credits are back at 0, so the order can be repeated seamlessly.
      if (current[i] > current[best]) best = i;
    }
    current[best] -= total;
    order.push_back(static_cast<std::uint32_t>(best));
  }
  return order;
}

}  // namespace

// A count of 3 starts at 301 and ends at 307; 0 is treated as 1 and gives 101.
std::uint32_t maglevTableSize(std::size_t count) {
  auto n = static_cast<std::uint32_t>(std::max<std::size_t>(count, 1) * 100 + 1);
  while (!isPrime(n)) ++n;
  return n;
}

std::vector<std::uint32_t> buildMaglevTable(const std::vector<std::string>& keys,
                                            const std::vector<std::uint32_t>& weights, std::uint32_t size) {
  constexpr std::uint32_t kEmpty = ~0u;
  std::vector<std::uint32_t> table(size, kEmpty);
  if (keys.empty()) return table;
  const std::size_t n = keys.size();
  std::vector<std::uint64_t> offset(n), skip(n), next(n, 0), filled(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // Both values depend on the key alone, so an endpoint keeps its probe sequence when others
    // come or go.
    offset[i] = XXH3_64bits_withSeed(keys[i].data(), keys[i].size(), 0x6d61676c6576) % size;
    skip[i] = XXH3_64bits_withSeed(keys[i].data(), keys[i].size(), 0x736b6970) % (size - 1) + 1;
  }
  const std::uint32_t maxWeight = *std::max_element(weights.begin(), weights.end());
  std::uint32_t placed = 0;
  // With weights 2 and 1, index 0 fills a slot every round and index 1 every second round. The
  // heaviest is never held back, so every round makes progress.
  for (std::uint64_t round = 1; placed < size; ++round) {
    for (std::size_t i = 0; i < n && placed < size; ++i) {
      // A lighter endpoint takes its turn in proportion to its weight.
      if ((filled[i] + 1) * maxWeight > round * weights[i]) continue;
      std::uint64_t slot;
      // A prime size and a skip from 1 to size - 1 make the sequence reach every slot, so this
      // ends as long as one is empty, which placed < size ensures.
      do {
        slot = (offset[i] + next[i] * skip[i]) % size;
        ++next[i];
      } while (table[slot] != kEmpty);
      table[slot] = static_cast<std::uint32_t>(i);
      ++filled[i];
      ++placed;
    }
  }
  return table;
}

EndpointSet::EndpointSet(std::vector<Endpoint> endpoints, config::Balancing balancing)
    : endpoints_(std::move(endpoints)) {
  const auto weights = reducedWeights(endpoints_);
  switch (balancing) {
    case config::Balancing::LeastRequest:
      for (std::uint32_t i = 0; i < weights.size(); ++i) weighted_.insert(weighted_.end(), weights[i], i);
      break;
    case config::Balancing::RoundRobin:
      roundRobin_ = smoothOrder(weights);
      break;
    case config::Balancing::Hash: {
      std::vector<std::string> keys;
      for (const auto& e : endpoints_) keys.push_back(e.key);
      maglev_ = buildMaglevTable(keys, weights, maglevTableSize(endpoints_.size()));
      break;
    }
  }
  // One entry keeps the modulus in the lookups above zero. In an empty set no index is valid, so
  // check size() first, as Pool::pick does.
  if (weighted_.empty()) weighted_.push_back(0);
  if (roundRobin_.empty()) roundRobin_.push_back(0);
  if (maglev_.empty()) maglev_.push_back(0);
}

}  // namespace velquor::upstream
