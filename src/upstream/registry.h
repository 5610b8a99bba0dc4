// The endpoint states of the whole process, by server, address and health check, so that a
// configuration swap that keeps an endpoint keeps what is known about it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/pool_settings.h"
#include "upstream/endpoint_state.h"
#include "upstream/pool.h"

namespace velquor::upstream {

class EndpointRegistry {
 public:
  // The state of `address` in the pool of `server` (reached as `origin`, its URL): the one a
  // live pool already uses when the health check is the same, else a new one (unknown
  // health when `check` is set, so that it takes traffic once its first probe passes).
  std::shared_ptr<EndpointState> state(const std::string& server, const std::string& origin,
                                       const std::string& address,
                                       const std::optional<config::HealthCheckSettings>& check);

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<EndpointState>, std::less<>> states_;
};

// The endpoint set of a pool made of `addresses` (IP literals, or names resolved at each
// dial), weights as given, states from `registry` (fresh ones without it).
std::shared_ptr<const EndpointSet> buildEndpointSet(const std::string& server, const std::string& origin,
                                                    const config::PoolSettings& settings,
                                                    const std::vector<config::PoolSettings::Endpoint>& addresses,
                                                    EndpointRegistry* registry);

// A pool of the settings' own endpoints.
std::shared_ptr<Pool> buildPool(const std::string& server, const std::string& origin,
                                const config::PoolSettings& settings, EndpointRegistry* registry,
                                std::size_t workerSlots);

}  // namespace velquor::upstream
