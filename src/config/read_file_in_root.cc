#include "config/read_file_in_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/format.h"

namespace velquor::config {
namespace {

using Fd = UniqueFd;

std::string causeText(std::string_view op, std::string_view path, int err) {
  // Leaving the root is reported by the kernel as a cross-device link; say what it means.
  std::string reason = err == EXDEV ? "path escapes from parent" : std::generic_category().message(err);
  return fmt::format("{} {}: {}", op, path, reason);
}

base::Failure<FileError> failure(std::string message, int err) {
  return base::failWith(FileError{std::move(message), std::error_code(err, std::generic_category())});
}

bool gForceWalk = false;

// Resolves `name` beneath `root` one component at a time, for kernels (or sandboxes) without
// openat2: every step opens relative to the previous directory with O_NOFOLLOW, symbolic
// links are followed by hand and only when they stay inside, and ".." never climbs above the
// root. Returns a file descriptor, or -1 with errno set (EXDEV when the name leaves the root).
int openWalkingBeneath(int root, std::string_view name, int flags) {
  if (name.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (name.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  std::deque<std::string> parts;
  auto pushAll = [&](std::string_view path, bool front) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
      auto slash = path.find('/', start);
      auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (!piece.empty() && piece != ".") pieces.emplace_back(piece);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (front) parts.insert(parts.begin(), pieces.begin(), pieces.end());
    else parts.insert(parts.end(), pieces.begin(), pieces.end());
  };
  pushAll(name, false);

  std::vector<int> dirs;  // directories below the root, innermost last
  auto current = [&] { return dirs.empty() ? root : dirs.back(); };
  auto fail = [&](int err) {
    for (int d : dirs) ::close(d);
    errno = err;
    return -1;
  };
  int links = 0;
  while (!parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == "..") {
      if (dirs.empty()) return fail(EXDEV);
      ::close(dirs.back());
      dirs.pop_back();
      continue;
    }
    struct stat st{};
    if (::fstatat(current(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return fail(ELOOP);
      char target[4096];
      ssize_t n = ::readlinkat(current(), part.c_str(), target, sizeof target);
      if (n < 0) return fail(errno);
      if (n == 0 || target[0] == '/') return fail(EXDEV);
      pushAll(std::string_view(target, static_cast<std::size_t>(n)), true);
      continue;
    }
    if (parts.empty()) {
      // A name ending in "/" must be a directory, as the kernel's own lookup requires.
      const int dirOnly = name.back() == '/' ? O_DIRECTORY : 0;
      int fd = ::openat(current(), part.c_str(), flags | dirOnly | O_CLOEXEC | O_NOFOLLOW);
      int err = errno;
      for (int d : dirs) ::close(d);
      errno = err;
      return fd;
    }
    int dir = ::openat(current(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return fail(errno);
    dirs.push_back(dir);
  }
  int fd = ::openat(current(), ".", flags | O_CLOEXEC);
  int err = errno;
  for (int d : dirs) ::close(d);
  errno = err;
  return fd;
}

}  // namespace

int OpenBeneath(int root, const std::string& name, int flags) {
  if (!gForceWalk) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = -1;
    // EAGAIN: a rename raced with the confined lookup; the kernel asks for a retry.
    for (int attempt = 0; attempt < 16; ++attempt) {
      fd = static_cast<int>(::syscall(SYS_openat2, root, name.c_str(), &how, sizeof how));
      if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    // Kernels before 5.6 and some sandboxes do not offer openat2.
    if (fd >= 0 || errno != ENOSYS) return fd;
  }
  return openWalkingBeneath(root, name, flags);
}

void forceWalkingResolverForTest(bool on) { gForceWalk = on; }

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

FileContent ReadFileInRoot(std::string_view folder, std::string_view name) {
  const std::string folderPath(folder);
  const std::string namePath(name);

  Fd root(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    int err = errno;
    return failure(fmt::format("config folder {} can't be opened: {}", quote(folder), causeText("open", folder, err)),
                   err);
  }

  Fd file(OpenBeneath(root.get(), namePath, O_RDONLY | O_NOCTTY));
  if (file.get() < 0) {
    int err = errno;
    return failure(fmt::format("file {} can't be read from {} (only files inside this folder are allowed): {}",
                               quote(name), quote(folder), causeText("openat", name, err)),
                   err);
  }

  // Read at most one byte over the limit: that byte is enough to refuse the file.
  constexpr std::size_t kReadLimit = kMaxFileSize + 1;
  std::size_t capacity = 64 * 1024;
  struct stat st{};
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode))
    capacity = std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, kReadLimit);
  std::string bytes(std::max<std::size_t>(capacity, 1), '\0');
  std::size_t used = 0;
  while (used < kReadLimit) {
    if (used == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kReadLimit));
    ssize_t n = ::read(file.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return failure(
          fmt::format("file {} in {} can't be read: {}", quote(name), quote(folder), causeText("read", name, err)), err);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used >= kReadLimit)
    return base::failWith(
        FileError{fmt::format("file {} in {} is larger than {} bytes", quote(name), quote(folder), kMaxFileSize), {}});
  bytes.resize(used);
  return bytes;
}

}  // namespace velquor::config
