// Request heads from the network: parsing, the smuggling guards, then what the request flow
// does with the result (dot segments, route lookup, header shaping, the rewrite hook).
#include <cstddef>
#include <cstdint>

#include "engine/engine.h"
#include "engine/http_head.h"
#include "pipeline/gate.h"
#include "pipeline/header_shaping.h"
#include "pipeline/trace_context.h"
#include "pipeline/request_flow.h"
#include "pipeline/path_mapping.h"
#include "pipeline/rewrite.h"
#include "pipeline/route_match.h"

using namespace velquor;

namespace {
std::shared_ptr<pipeline::Gate> makeGate() {
  auto cfg = std::make_shared<config::GlobalSetup>();
  cfg->ApiVersion = "v1Beta";
  cfg->Servers["up"].URL = "http://127.0.0.1:9/base";
  for (const char* p : {"/", "/api", "/api/v1", "/static/"}) {
    auto& r = cfg->ServerRoutes[p];
    r.TargetServer = "up";
    r.PathPattern = p;
    r.RemovePathPatternFromFinalRoute = true;
    r.AddPrefixToFinalRoute = "/v2";
  }
  auto gate = pipeline::Gate::newGate(1, false);
  if (!gate->LoadConfig(cfg, engine::transportFactory())) std::abort();
  return gate;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static auto gate = makeGate();
  static const auto target = *http::Url::parse("http://127.0.0.1:9/base");
  http::Request request;
  engine::RequestParser parser(request.header, 65536);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  engine::tcp::endpoint peer(boost::asio::ip::make_address("10.0.0.5"), 4321);
  if (!engine::buildRequest(parser, false, engine::formatEndpoint(peer), request)) return 0;

  if (pipeline::RouteHasDotSegment(request.path)) return 0;
  auto match = gate->GetRoute(request.path);
  // Whatever the client sent, the traceparent passed on is well formed:
  // "00-" 32 hex "-" 16 hex "-" 2 hex, with a trace id and a parent id that are not all zero.
  const auto traceparent = pipeline::buildTraceparent(request.header.get("Traceparent"));
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (traceparent.size() != 55 || !traceparent.starts_with("00-") || traceparent[35] != '-' || traceparent[52] != '-')
    __builtin_trap();
  for (std::size_t i : {std::size_t{3}, std::size_t{36}, std::size_t{53}})
    for (std::size_t j = i; j < (i == 3 ? 35 : i == 36 ? 52 : 55); ++j)
      if (!isHex(traceparent[j])) __builtin_trap();
  if (traceparent.substr(3, 32) == std::string(32, '0') || traceparent.substr(36, 16) == std::string(16, '0'))
    __builtin_trap();
  pipeline::shapeRequestHeaders(request.header, nullptr);
  if (match) pipeline::rewriteRoutePath(*match.route, request.path);
  http::OutboundRequest out;
  out.path = request.path;
  out.rawPath = request.rawPath;
  out.rawQuery = request.rawQuery;
  out.header = request.header;
  http::ProxyRequest pr{request, out};
  pipeline::rewriteRequest(target, true, pr);
  return 0;
}
