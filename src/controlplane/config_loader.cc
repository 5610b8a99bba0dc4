/*
 * Downloads this gateway's configuration with an authenticated GET, decodes the JSON body into a
 * GlobalSetup and passes it through the parser; a failed download or decoding ends the load with
 * that step's error.
 */
#include "controlplane/config_loader.h"

#include "config/decode_json.h"
#include "config/parser.h"

namespace velquor::controlplane {

base::Result<std::shared_ptr<const config::GlobalSetup>> ConfigLoader::LoadFromDashboard(Deadline deadline) {
  auto body = client_.GetJSON(deadline, "/internal/v1/gateway/" + client_.GatewayID() + "/config");
  if (!body) return base::fail(body.error());
  config::GlobalSetup document;
  if (auto decoded = config::DecodeJsonDocument(*body, document); !decoded) return base::fail(decoded.error());
  return config::TakeUsableDocument(config::GatewayConfigParser::Parse(std::move(document), {}, {}, false));
}

}  // namespace velquor::controlplane
