/*
 * Classifies a name inside a folder by opening both without reading them, then asking fstat what
 * the descriptor refers to; failed opens become outcomes.
 */
#include "check/path_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "config/read_file_in_root.h"

namespace velquor::check {

using Fd = config::UniqueFd;

PathLookup lookUpBeneath(std::string_view folder, std::string_view name) {
  // A NUL would silently cut the name short.
  if (folder.find('\0') != std::string_view::npos) return {PathLookup::kFolderUnusable};
  const Fd root(::open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return {PathLookup::kFolderUnusable};
  if (name.empty()) return {PathLookup::kMissing};
  if (name.find('\0') != std::string_view::npos) return {PathLookup::kRefused};

  // O_PATH needs no read permission on the file, so kFile does not promise that it can be read.
  const Fd target(config::OpenBeneath(root.get(), std::string(name), O_PATH));
  if (target.get() < 0) {
    // errno has to be read before another call can overwrite it.
    switch (errno) {
      case ENOENT: return {PathLookup::kMissing};
      case EACCES:
      case EPERM: return {PathLookup::kPermissionDenied};
      default: return {PathLookup::kRefused};
    }
  }
  struct stat st{};
  if (::fstat(target.get(), &st) != 0) return {PathLookup::kRefused};
  return {S_ISDIR(st.st_mode) ? PathLookup::kDirectory : PathLookup::kFile};
}

}  // namespace velquor::check
