// The IP access rule of a route.
#include "pipeline/request_flow.h"

namespace velquor::pipeline {

bool GatewayService::admitByAddress(RequestCtx*) { return true; }

}  // namespace velquor::pipeline
