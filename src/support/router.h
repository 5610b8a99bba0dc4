// A small HTTP router: method-qualified patterns ("GET /healthz") and subtree patterns (a
// path ending in "/" covers everything below it). The most specific pattern wins; a route
// registered for GET also answers HEAD; a known path asked with another method gets 405,
// an unknown path 404.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.h"

namespace velquor::support {

using HandlerFunc = std::function<void(http::Exchange&)>;

class Router {
 public:
  // `pattern` is "[METHOD ]PATH".
  void handle(std::string_view pattern, HandlerFunc handler);
  void serve(http::Exchange& exchange) const;
  // True when the request would reach a handler registered with `pattern` exactly.
  const HandlerFunc* match(std::string_view method, std::string_view path, bool* pathKnown) const;

 private:
  struct Route {
    std::string method;  // empty: every method
    std::string path;
    HandlerFunc handler;
  };
  std::vector<Route> routes_;
};

// Writes a plain-text answer (Go's standard router texts for 404 and 405).
void writeText(http::ResponseWriter& w, int status, std::string_view body);

}  // namespace velquor::support
