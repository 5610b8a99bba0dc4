// The gateway's transport factory: besides connection and endpoint pools it runs, on one
// thread of its own, the active health checks of every endpoint and the DNS refreshes of
// pools with discovery, for as long as a configuration uses them.
#pragma once

#include <memory>
#include <string>

#include "http/reverse_proxy.h"

namespace velquor::engine {

class UpstreamControl final : public http::TransportFactory {
 public:
  UpstreamControl();
  // Stops the checks and refreshes and joins the thread.
  ~UpstreamControl() override;
  UpstreamControl(const UpstreamControl&) = delete;
  UpstreamControl& operator=(const UpstreamControl&) = delete;

  std::shared_ptr<UpstreamTransport> newTransport(const http::TransportOptions& options) override;
  // The pool's endpoints keep the health and ejection state of the same endpoints (same
  // server, URL and check) of pools made before; probes start at once, one per endpoint
  // for the whole process however many pools list it.
  std::shared_ptr<upstream::Pool> newPool(const std::string& server, const std::string& origin,
                                          const config::PoolSettings& settings,
                                          const std::shared_ptr<UpstreamTransport>& transport) override;

  // Stops the checks and refreshes early (idempotent).
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velquor::engine
