// Handler of the gateway listener: every request runs the request flow on the current gate.
#pragma once

#include "http/exchange.h"

namespace velquor::pipeline {

class GatewayHandler final : public http::Handler {
 public:
  void serve(http::Exchange& exchange) override;
};

}  // namespace velquor::pipeline
