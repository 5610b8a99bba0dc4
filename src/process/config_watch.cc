#include "process/config_watch.h"

#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/digest.h"
#include "config/read_file_in_root.h"

namespace velquor::process {
namespace {

constexpr uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// "a/b/c.yaml" -> {"a/b", "c.yaml"}; "c.yaml" -> {"", "c.yaml"}.
std::pair<std::string, std::string> splitLast(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace

ConfigFileWatch::ConfigFileWatch(std::string folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {
  auto [dir, file] = splitLast(name_);
  fileName_ = std::move(file);
  watched_ = folder_;
  if (!watched_.empty() && watched_.back() != '/') watched_.push_back('/');
  watched_ += dir.empty() ? "." : dir;
}

ConfigFileWatch::~ConfigFileWatch() {
  if (inotify_ >= 0) ::close(inotify_);
}

std::string ConfigFileWatch::digestOf(std::string_view bytes) { return base::sha256Hex(bytes); }

std::optional<std::string> ConfigFileWatch::currentDigest(std::string* why) const {
  auto read = config::ReadFileInRoot(folder_, name_);
  if (!read.ok()) {
    if (why) *why = read.error().message;
    return std::nullopt;
  }
  return digestOf(*read);
}

base::Status ConfigFileWatch::start(std::optional<std::string> seen) {
  seen_ = std::move(seen);
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return base::fail(std::string("inotify: ") + std::strerror(errno));
  if (!watchFolder()) return base::fail("can't watch folder " + watched_ + ": " + std::strerror(errno));
  return {};
}

bool ConfigFileWatch::watchFolder() {
  watch_ = ::inotify_add_watch(inotify_, watched_.c_str(), kFolderEvents);
  if (watch_ < 0) {
    nextRewatch_ = Clock::now() + kRewatchPeriod;
    return false;
  }
  nextRewatch_.reset();
  return true;
}

bool ConfigFileWatch::concernsFile(std::string_view eventName) const {
  // The file itself, or the "..data" link (and its temporary twin) of a ConfigMap volume,
  // through which the file's own link resolves.
  return eventName == fileName_ || eventName.starts_with("..");
}

void ConfigFileWatch::readEvents(Clock::time_point now) {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool relevant = false;
  for (;;) {
    ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    if (n <= 0) break;  // EAGAIN: all taken
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        relevant = true;  // events were lost: look at the file
        continue;
      }
      if (event->wd != watch_) continue;
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        // The folder itself went (or moved): watch its path again once it is back.
        if (event->mask & IN_IGNORED) {
          watch_ = -1;
          nextRewatch_ = now;
        }
        relevant = true;
        continue;
      }
      std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
      if (concernsFile(name)) relevant = true;
    }
  }
  if (!relevant) return;
  if (!firstEvent_) firstEvent_ = now;
  lastEvent_ = now;
}

std::optional<ConfigFileWatch::Clock::time_point> ConfigFileWatch::nextWake() const {
  std::optional<Clock::time_point> wake;
  if (firstEvent_) wake = std::min(lastEvent_ + kQuietPeriod, *firstEvent_ + kMaxDelay);
  if (nextRewatch_ && (!wake || *nextRewatch_ < *wake)) wake = nextRewatch_;
  return wake;
}

bool ConfigFileWatch::due(Clock::time_point now) {
  if (nextRewatch_ && now >= *nextRewatch_ && watchFolder()) {
    // The folder is back: what it holds now may differ from what was loaded.
    if (!firstEvent_) firstEvent_ = now;
    lastEvent_ = now;
  }
  if (!firstEvent_) return false;
  if (now < lastEvent_ + kQuietPeriod && now < *firstEvent_ + kMaxDelay) return false;
  firstEvent_.reset();
  return true;
}

ConfigFileWatch::Outcome ConfigFileWatch::check() {
  Outcome outcome;
  auto digest = currentDigest(&outcome.why);
  if (!digest) {
    outcome.change = Change::Missing;
    return outcome;
  }
  if (seen_ && *seen_ == *digest) return outcome;
  seen_ = std::move(digest);
  outcome.change = Change::Changed;
  return outcome;
}

}  // namespace velquor::process
