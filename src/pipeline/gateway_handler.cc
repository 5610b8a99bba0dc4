#include "pipeline/gateway_handler.h"

#include "pipeline/gate_holder.h"
#include "pipeline/request_flow.h"

namespace velquor::pipeline {

void GatewayHandler::serve(http::Exchange& exchange) {
  auto gate = AcquireGate();
  if (!gate) {
    // The listener only opens once a configuration is installed; be safe regardless.
    exchange.writer().writeHeader(503);
    return;
  }
  GetGatewayService().ProxyHandler(exchange, std::move(gate));
}

}  // namespace velquor::pipeline
