// What the client receives of the upstream's Location and Set-Cookie: upstream URLs and
// paths mapped back into the public URL space.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/url.h"

namespace velquor::pipeline {

// Maps an upstream path into the public URL space.
using PathMapper = std::function<std::string(std::string_view)>;

// The rewritten Location value, or an empty string when it stays as it is.
std::string rewriteLocation(std::string_view location, const http::Url& target, std::string_view publicScheme,
                            std::string_view publicHost, const PathMapper& toPublic);
// The rewritten Set-Cookie value, or an empty string when it stays as it is (then the
// upstream's text passes byte for byte).
std::string rewriteSetCookie(std::string_view cookie, const http::Url& target, const PathMapper& toPublic);

}  // namespace velquor::pipeline
