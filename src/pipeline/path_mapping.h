// The mapping between the public paths clients use and an upstream's paths, both ways.
//
// Towards the upstream: the route's pattern comes off (RemovePathPatternFromFinalRoute), the
// route's prefix goes on (AddPrefixToFinalRoute), and the upstream URL's path is joined in
// front. Back to the client (Location, Set-Cookie paths): the same steps undone.
#pragma once

#include <string>
#include <string_view>

#include "config/model.h"
#include "http/url.h"

namespace velquor::pipeline {

// The route's step of the public path towards the upstream, in place.
void rewriteRoutePath(const config::RouteSetup& route, std::string& path);
// Joins two paths with exactly one "/" between them (the upstream URL's path and the rest).
std::string singleJoiningSlash(std::string_view a, std::string_view b);
// An upstream path in the public URL space; `target` and `route` may be null (no step).
std::string upstreamToPublicPath(std::string_view upstreamPath, const http::Url* target,
                                 const config::RouteSetup* route);

}  // namespace velquor::pipeline
