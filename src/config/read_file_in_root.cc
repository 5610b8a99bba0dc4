#include "config/read_file_in_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "config/format.h"

namespace velquor::config {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string causeText(std::string_view op, std::string_view path, int err) {
  // Leaving the root is reported by the kernel as a cross-device link; say what it means.
  std::string reason = err == EXDEV ? "path escapes from parent" : std::generic_category().message(err);
  return fmt::format("{} {}: {}", op, path, reason);
}

FileContent failure(std::string message, int err) {
  return FileContent{{}, std::move(message), std::error_code(err, std::generic_category())};
}

}  // namespace

FileContent ReadFileInRoot(std::string_view folder, std::string_view name) {
  const std::string folderPath(folder);
  const std::string namePath(name);

  Fd root(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    int err = errno;
    return failure(fmt::format("config folder {} can't be opened: {}", quote(folder), causeText("open", folder, err)),
                   err);
  }

  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = -1;
  // EAGAIN: a rename raced with the confined lookup; the kernel asks for a retry.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fd = static_cast<int>(::syscall(SYS_openat2, root.get(), namePath.c_str(), &how, sizeof how));
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  Fd file(fd);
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
    return FileContent{{}, fmt::format("file {} in {} is larger than {} bytes", quote(name), quote(folder), kMaxFileSize), {}};
  bytes.resize(used);
  return FileContent{std::move(bytes), {}, {}};
}

}  // namespace velquor::config
