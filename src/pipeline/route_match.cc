/*
 * Decides whether a path falls under a route prefix at a segment boundary, and spots "." and ".."
 * segments.
 */
#include "pipeline/route_match.h"

namespace velquor::pipeline {

bool RouteMatchesPattern(std::string_view path, std::string_view pattern) {
  if (!path.starts_with(pattern)) return false;
  if (path.size() == pattern.size()) return true;
  if (!pattern.empty() && pattern.back() == '/') return true;
  // The prefix matched and the lengths differ, so path is longer and this index is in range.
  return path[pattern.size()] == '/';
}

bool RouteHasDotSegment(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "." || piece == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace velquor::pipeline
