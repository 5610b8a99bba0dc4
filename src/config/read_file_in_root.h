// Confined file reading: the only way the gateway reads files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "base/status.h"

namespace velquor::config {

inline constexpr std::string_view kConfigFolder = "/etc/velquor-beta/gateway/";
inline constexpr std::string_view kCertFolder = "/etc/velquor-beta/gateway/certs/";
inline constexpr std::string_view kAuthsFolder = "/etc/velquor-beta/gateway/auths/";

// Largest file ReadFileInRoot accepts (4 MiB).
inline constexpr std::size_t kMaxFileSize = 4 * 1024 * 1024;

// Why a file could not be read.
struct FileError {
  std::string message;
  std::error_code cause;  // the system error underneath, when there is one
};

// The whole file, or why it could not be read.
using FileContent = base::Result<std::string, FileError>;

// Reads the file `name` from inside `folder`. The name is resolved beneath the folder:
// absolute names, ".." steps above it and symbolic links leading out of it are refused,
// and so is a file larger than kMaxFileSize. Failure messages:
//   config folder "<folder>" can't be opened: <cause>
//   file "<name>" can't be read from "<folder>" (only files inside this folder are allowed): <cause>
//   file "<name>" in "<folder>" can't be read: <cause>
//   file "<name>" in "<folder>" is larger than 4194304 bytes
FileContent ReadFileInRoot(std::string_view folder, std::string_view name);

// Owns a file descriptor; -1 owns nothing.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `name` beneath the directory `rootFd` with `flags` (O_RDONLY, O_PATH, ...): absolute
// names, ".." above the root and symbolic links leading out of it are refused. Returns a
// descriptor, or -1 with errno set (EXDEV when the name leaves the root). Uses openat2 with
// RESOLVE_BENEATH, or resolves component by component where the kernel lacks it.
int OpenBeneath(int rootFd, const std::string& name, int flags);

// Makes the confined opening resolve names itself, as it does where openat2 is missing.
void forceWalkingResolverForTest(bool on);

}  // namespace velquor::config
