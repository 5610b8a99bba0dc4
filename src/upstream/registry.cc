#include "upstream/registry.h"

namespace velquor::upstream {
namespace {

// The parts of a health check that decide what "healthy" means.
std::string checkFingerprint(const std::optional<config::HealthCheckSettings>& check) {
  if (!check) return "-";
  std::string out = check->path + " " + std::to_string(check->healthyThreshold) + "/" +
                    std::to_string(check->unhealthyThreshold);
  for (const auto& r : check->expectStatus) out += " " + std::to_string(r.low) + "-" + std::to_string(r.high);
  return out;
}

}  // namespace

std::shared_ptr<EndpointState> EndpointRegistry::state(const std::string& server, const std::string& origin,
                                                       const std::string& address,
                                                       const std::optional<config::HealthCheckSettings>& check) {
  std::string key = server;
  key.append(1, '\0').append(origin).append(1, '\0').append(address).append(1, '\0').append(checkFingerprint(check));
  std::lock_guard lock(mutex_);
  if (auto it = states_.find(key); it != states_.end()) {
    if (auto live = it->second.lock()) return live;
  }
  std::erase_if(states_, [](const auto& entry) { return entry.second.expired(); });
  auto made = std::make_shared<EndpointState>(address, check.has_value());
  states_[std::move(key)] = made;
  return made;
}

std::shared_ptr<const EndpointSet> buildEndpointSet(const std::string& server, const std::string& origin,
                                                    const config::PoolSettings& settings,
                                                    const std::vector<config::PoolSettings::Endpoint>& addresses,
                                                    EndpointRegistry* registry) {
  std::vector<Endpoint> endpoints;
  endpoints.reserve(addresses.size());
  for (const auto& a : addresses) {
    std::string key = a.address.text();
    auto state = registry ? registry->state(server, origin, key, settings.healthCheck)
                          : std::make_shared<EndpointState>(key, settings.healthCheck.has_value());
    endpoints.push_back({std::move(state), a.address.host, std::to_string(a.address.port), std::move(key), a.weight});
  }
  return std::make_shared<const EndpointSet>(std::move(endpoints), settings.balancing);
}

std::shared_ptr<Pool> buildPool(const std::string& server, const std::string& origin,
                                const config::PoolSettings& settings, EndpointRegistry* registry,
                                std::size_t workerSlots) {
  return std::make_shared<Pool>(server, settings,
                                buildEndpointSet(server, origin, settings, settings.endpoints, registry), workerSlots);
}

}  // namespace velquor::upstream
