// The configuration of a gateway that has no configuration file: downloaded from the
// control plane and put through the same parser and validators as a file.
#pragma once

#include <memory>
#include <string>

#include "config/model.h"
#include "controlplane/client.h"

namespace velquor::controlplane {

class ConfigLoader {
 public:
  explicit ConfigLoader(ControlPlaneClient& client) : client_(client) {}
  // A validated configuration, or an error text (every finding, one per line).
  std::string LoadFromDashboard(Deadline deadline, std::shared_ptr<const config::GlobalSetup>& out);

 private:
  ControlPlaneClient& client_;
};

}  // namespace velquor::controlplane
