// One server's endpoints at one moment, with the tables each balancing policy picks from.
// Immutable once built; a DNS refresh builds a new one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/pool_settings.h"
#include "upstream/endpoint_state.h"

namespace velquor::upstream {

struct Endpoint {
  std::shared_ptr<EndpointState> state;
  std::string host;  // to connect to: an IP literal, or a name resolved at each dial
  std::string port;
  std::string key;   // host:port, brackets around IPv6; names the endpoint's connections
  std::uint32_t weight = 1;
};

class EndpointSet {
 public:
  EndpointSet(std::vector<Endpoint> endpoints, config::Balancing balancing);

  const std::vector<Endpoint>& endpoints() const { return endpoints_; }
  std::size_t size() const { return endpoints_.size(); }

  // An index drawn with probability proportional to the weights.
  std::uint32_t weightedIndex(std::uint64_t random) const {
    return weighted_[random % weighted_.size()];
  }
  // The smooth weighted round-robin order: each index appears `weight` times, spread out.
  const std::vector<std::uint32_t>& roundRobinOrder() const { return roundRobin_; }
  // The consistent-hash table: `key` always lands on the same index while the set stays.
  std::uint32_t hashIndex(std::uint64_t key) const { return maglev_[key % maglev_.size()]; }

 private:
  std::vector<Endpoint> endpoints_;
  std::vector<std::uint32_t> weighted_;
  std::vector<std::uint32_t> roundRobin_;
  std::vector<std::uint32_t> maglev_;
};

// Maglev lookup table of `size` (a prime) for endpoints named by `keys`, each filling slots
// in proportion to its weight. Removing one of N endpoints moves about 1/N of the slots.
std::vector<std::uint32_t> buildMaglevTable(const std::vector<std::string>& keys,
                                            const std::vector<std::uint32_t>& weights, std::uint32_t size);
// The smallest table size used for `count` endpoints: a prime at least 100 times the count.
std::uint32_t maglevTableSize(std::size_t count);

}  // namespace velquor::upstream
