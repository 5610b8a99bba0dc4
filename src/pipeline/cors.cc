// The CORS rule of a route: preflights and the headers of actual requests.
#include "pipeline/request_flow.h"

namespace velquor::pipeline {

bool GatewayService::answerPreflight(RequestCtx*) { return true; }

void RequestCtx::addCorsResponseHeaders(http::HeaderMap&) {}

}  // namespace velquor::pipeline
