/*
 * Checks, with tables of plain strings, which paths a route pattern covers and which paths contain
 * a dot segment.
 */
#include "pipeline/route_match.h"

#include <gtest/gtest.h>

namespace velquor::pipeline {
namespace {

struct MatchCase {
  const char* path;
  const char* pattern;
  bool matches;
};

// The pattern /api covers /api/v1 but not /apiv1, because a match has to stop at a slash or at the
// end of the path. A pattern that ends in a slash needs that slash in the path, so /api/ does not
// cover /api. Case matters.
TEST(RouteMatchesPattern, PrefixAtSlashBoundary) {
  const MatchCase cases[] = {
      {"/api", "/api", true},        {"/api/", "/api", true},     {"/api/v1", "/api", true},
      {"/apiv1", "/api", false},     {"/api/", "/api/", true},    {"/api/x", "/api/", true},
      {"/api", "/api/", false},      {"/static", "/static/", false}, {"/API", "/api", false},
      {"/ap", "/api", false},        {"/", "/", true},            {"/anything", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteMatchesPattern(c.path, c.pattern), c.matches) << c.path << " vs " << c.pattern;
}

// Pieces between slashes are compared whole, so ..b, .b and three dots are ordinary names.
TEST(RouteHasDotSegment, AnyPieceExactlyDotOrDotDot) {
  const std::pair<const char*, bool> cases[] = {
      {"/a/../b", true}, {"/a/./b", true},   {"/..", true},     {"..", true},   {".", true},
      {"/a/..", true},   {"/a/..b", false},  {"/a/.b/c", false}, {"/", false},  {"", false},
      {"/a/b", false},   {"/...", false},
  };
  for (const auto& [path, dot] : cases) EXPECT_EQ(RouteHasDotSegment(path), dot) << path;
}

}  // namespace
}  // namespace velquor::pipeline
