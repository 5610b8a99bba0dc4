/*
 * Converts paths between public and upstream form by cutting and adding literal prefixes. With
 * pattern "/api" removed, prefix "/v1" and upstream path "/base/", "/api/x" becomes "/v1/x" and is
 * joined to "/base/v1/x"; upstreamToPublicPath turns that back into "/api/x".
 */
#include "pipeline/path_mapping.h"

namespace velquor::pipeline {

void rewriteRoutePath(const config::RouteSetup& route, std::string& path) {
  if (route.RemovePathPatternFromFinalRoute && path.starts_with(route.PathPattern)) path.erase(0, route.PathPattern.size());
  if (!route.AddPrefixToFinalRoute.empty()) path.insert(0, route.AddPrefixToFinalRoute);
}

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  out += a;
  if (aslash && bslash) out += b.substr(1);
  else if (!aslash && !bslash) {
    out.push_back('/');
    out += b;
  } else out += b;
  return out;
}

std::string upstreamToPublicPath(std::string_view upstreamPath, const http::Url* target,
                                 const config::RouteSetup* route) {
  std::string out(upstreamPath);
  if (target) {
    std::string_view base = target->path;
    // Trimmed so the slash stays with the rest: "/base/v1" less "/base" leaves "/v1".
    if (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (!base.empty() && std::string_view(out).starts_with(base)) out.erase(0, base.size());
  }
  if (route) {
    // The prefix went on after the pattern came off, so it is undone first; an empty prefix erases
    // nothing.
    if (std::string_view(out).starts_with(route->AddPrefixToFinalRoute)) out.erase(0, route->AddPrefixToFinalRoute.size());
    if (route->RemovePathPatternFromFinalRoute) out.insert(0, route->PathPattern);
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace velquor::pipeline
