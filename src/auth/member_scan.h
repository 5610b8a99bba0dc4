// The top level of a JSON object read in one pass without building it: the last value of a
// few named members. Token verification reads a token's header and claims this way.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquor::auth {

struct ScannedMember {
  std::string_view name;
  enum class Kind { absent, string, number, boolean, null, strings, other } kind = Kind::absent;
  std::string text;                  // string
  double number = 0;                 // number, as a double
  bool flag = false;                 // boolean
  std::vector<std::string> strings;  // an array of strings only; any other array is `other`
};

// Reads `text`, keeping in `members` the last value of each named top-level member. True
// only when `text` is one JSON object, nested no deeper than `maxDepth` containers below
// its top level, that the claims' JSON parser takes as well; anything else (including
// numbers beyond a double's range) is false. `hasMembers` tells whether the object has any.
bool scanMembers(std::string_view text, std::span<ScannedMember> members, int maxDepth, bool& hasMembers);

}  // namespace velquor::auth
