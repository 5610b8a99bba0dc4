// The request body limit of a route (MaxRequestBodyBytes). A declared Content-Length above
// it is refused here, before a byte of the body is read and before auth and limits; a body
// whose length only its end tells (chunked, or an HTTP/2 stream without a length) is counted
// by the engine's forward as it streams, against requestBodyLimit().
#include "pipeline/request_flow.h"

namespace velquor::pipeline {

namespace {

constexpr std::string_view kBodyTooLarge = "REQUEST BODY TOO LARGE";

}  // namespace

bool GatewayService::admitBodySize(RequestCtx* ctx) {
  const auto& limit = ctx->edge_->maxRequestBodyBytes;
  if (!limit || ctx->r->contentLength <= *limit) return true;
  // The engine sends no "100 Continue" for a request it does not forward, and drains only a
  // short body after the answer: a longer one is never read, the connection closes instead.
  ctx->reject(413, kBodyTooLarge);
  endRequest(ctx);
  return false;
}

std::optional<std::uint64_t> RequestCtx::requestBodyLimit() const noexcept {
  if (!edge_ || !edge_->maxRequestBodyBytes) return std::nullopt;
  return static_cast<std::uint64_t>(*edge_->maxRequestBodyBytes);
}

void RequestCtx::bodyLimitPassed() noexcept {
  // The answer, when none had begun, is the proxy error handler's 413; an answer already
  // under way is cut off, and the outcome still says why.
  Event->ErrorReason = kBodyTooLarge;
}

}  // namespace velquor::pipeline
