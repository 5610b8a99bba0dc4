// What a name denotes inside a folder, looked up with the folder as a confinement root.
#pragma once

#include <string_view>

namespace velquor::check {

struct PathLookup {
  enum Outcome {
    kFile,              // something other than a folder: a file to read
    kDirectory,         // a folder
    kFolderUnusable,    // the folder itself can't be opened
    kMissing,           // no such name
    kPermissionDenied,  // a folder on the way can't be searched
    kRefused,           // any other failure, such as a name that leaves the folder
  };
  Outcome outcome;
};

// Resolves `name` beneath `folder`: symbolic links are followed while they stay inside,
// absolute names and ".." steps above the folder are refused.
PathLookup lookUpBeneath(std::string_view folder, std::string_view name);

}  // namespace velquor::check
