// Route matching by path prefix and the dot-segment guard in front of it.
#pragma once

#include <string_view>

namespace velquor::pipeline {

// True when `path` begins with `pattern` and either equals it, or the pattern ends with
// "/", or the byte after the prefix is "/". So /api matches /api, /api/ and /api/v1 but
// not /apiv1.
bool RouteMatchesPattern(std::string_view path, std::string_view pattern);

// True when a "/"-separated piece of `path` is exactly "." or "..".
bool RouteHasDotSegment(std::string_view path);

}  // namespace velquor::pipeline
