#include "controlplane/config_loader.h"

#include "config/decode_json.h"
#include "config/parser.h"

namespace velquor::controlplane {

std::string ConfigLoader::LoadFromDashboard(Deadline deadline, std::shared_ptr<const config::GlobalSetup>& out) {
  std::string body;
  if (auto err = client_.GetJSON(deadline, "/internal/v1/gateway/" + client_.GatewayID() + "/config", body);
      !err.empty())
    return err;
  config::GlobalSetup document;
  if (auto err = config::DecodeJsonDocument(body, document)) return *err;
  auto parsed = config::GatewayConfigParser::Parse(std::move(document), {}, {}, false);
  if (!parsed.errors.empty()) {
    std::string joined;
    for (const auto& finding : parsed.errors) {
      if (!joined.empty()) joined.push_back('\n');
      joined += finding.message;
    }
    return joined;
  }
  if (!parsed.document) return "dashboard config produced a nil config";
  out = std::make_shared<const config::GlobalSetup>(std::move(*parsed.document));
  return {};
}

}  // namespace velquor::controlplane
