// The configuration of a gateway that has no configuration file: downloaded from the
// control plane and put through the same parser and validators as a file.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "config/model.h"
#include "controlplane/client.h"

namespace velquor::controlplane {

class ConfigLoader {
 public:
  explicit ConfigLoader(ControlPlaneClient& client) : client_(client) {}
  // A validated configuration, or the failure (every finding, one per line).
  base::Result<std::shared_ptr<const config::GlobalSetup>> LoadFromDashboard(Deadline deadline);

 private:
  ControlPlaneClient& client_;
};

}  // namespace velquor::controlplane
