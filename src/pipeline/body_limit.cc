// The request body limit of a route.
#include "pipeline/request_flow.h"

namespace velquor::pipeline {

bool GatewayService::admitBodySize(RequestCtx*) { return true; }

}  // namespace velquor::pipeline
