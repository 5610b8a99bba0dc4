/*
 * Keeps routes in a flat list and scans it twice for each request. The first pass finds the
 * longest matching path, the second picks a route of that length by method. serve runs the handler
 * found, or uses the path flag from match to choose between 405 and 404.
 */
#include "support/router.h"

namespace velquor::support {

void Router::handle(std::string_view pattern, HandlerFunc handler) {
  Route r;
  auto space = pattern.find(' ');
  if (space != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, space));
    r.path = std::string(pattern.substr(space + 1));
  } else {
    r.path = std::string(pattern);
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

namespace {
bool pathMatches(std::string_view pattern, std::string_view path) {
  // The slash itself must be present: "/a/" matches "/a/" and "/a/b" but not "/a".
  if (!pattern.empty() && pattern.back() == '/') return path.starts_with(pattern);
  return path == pattern;
}
bool methodMatches(std::string_view routeMethod, std::string_view method) {
  return routeMethod.empty() || routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}
}  // namespace

const HandlerFunc* Router::match(std::string_view method, std::string_view path, bool* pathKnown) const {
  // The longest matching path decides; among its routes a method-qualified one is preferred.
  std::size_t longest = 0;
  bool any = false;
  for (const auto& r : routes_)
    if (pathMatches(r.path, path) && (!any || r.path.size() > longest)) {
      longest = r.path.size();
      any = true;
    }
  if (pathKnown) *pathKnown = any;
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    // The length is fixed before methods are looked at. With "GET /a/b" and "/a/" registered, a
    // POST to /a/b finds no handler and does not fall back to "/a/".
    if (r.path.size() != longest || !pathMatches(r.path, path) || !methodMatches(r.method, method)) continue;
    if (!best || (best->method.empty() && !r.method.empty())) best = &r;
  }
  // Points into routes_, so a later handle call can invalidate it.
  return best ? &best->handler : nullptr;
}

void Router::serve(http::Exchange& exchange) const {
  const auto& r = exchange.request();
  bool known = false;
  if (const HandlerFunc* h = match(r.method, r.path, &known)) {
    (*h)(exchange);
    return;
  }
  if (known) writeText(exchange.writer(), 405, "Method Not Allowed\n");
  else writeText(exchange.writer(), 404, "404 page not found\n");
}

void writeText(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  http::writeLocalBody(w, body);
}

}  // namespace velquor::support
