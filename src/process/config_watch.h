// Watches the gateway's configuration file for changes, for a reload without a signal.
//
// The file's folder is watched, not the file: editors write a temporary file and rename it
// over the old one, and a Kubernetes ConfigMap volume swaps a "..data" symbolic link to a
// new folder, and in both cases a watch on the old file would see nothing. Any event that
// may concern the file starts a short quiet period; once it has passed, the file's bytes
// are read and compared with those last seen, so that only a real change reloads.
//
//   ConfigFileWatch watch(config::kConfigFolder, "gateway.yaml");
//   watch.start(ConfigFileWatch::digestOf(firstBytes));
//   poll on watch.fd(), call watch.readEvents(now); when watch.due(now): watch.check()
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace velquor::process {

class ConfigFileWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the folder must stay quiet before the file is read, and the longest a stream
  // of events can put the read off.
  static constexpr auto kQuietPeriod = std::chrono::milliseconds(200);
  static constexpr auto kMaxDelay = std::chrono::seconds(1);
  // How often a folder that went away (or could not be watched) is tried again.
  static constexpr auto kRewatchPeriod = std::chrono::seconds(1);

  // `name` is the configuration path as given, inside `folder`.
  ConfigFileWatch(std::string folder, std::string name);
  ~ConfigFileWatch();
  ConfigFileWatch(const ConfigFileWatch&) = delete;
  ConfigFileWatch& operator=(const ConfigFileWatch&) = delete;

  // Opens the inotify instance and watches the file's folder. `seen` is the digest of the
  // bytes the running configuration came from (nullopt when it could not be read).
  base::Status start(std::optional<std::string> seen);

  // The descriptor to poll for reading.
  int fd() const { return inotify_; }
  // Takes the pending events; an event that may concern the file schedules a check.
  void readEvents(Clock::time_point now);
  // When the caller should wake up next (a due check, or another try to watch the folder);
  // nullopt when nothing is scheduled.
  std::optional<Clock::time_point> nextWake() const;
  // Whether a scheduled check is due at `now` (and a lost folder watch is tried again).
  bool due(Clock::time_point now);

  enum class Change {
    Unchanged,  // the same bytes as last seen
    Changed,    // other bytes: reload
    Missing,    // the file can't be read: keep running on what is loaded
  };
  struct Outcome {
    Change change = Change::Unchanged;
    std::string why;  // for Missing: the reason the file can't be read
  };
  // Reads the file and compares it with what was last seen; a change is remembered, so that
  // the same bytes never reload twice.
  Outcome check();
  // What a reload started elsewhere (a signal) read: remembered as seen.
  void markSeen(std::optional<std::string> digest) { seen_ = std::move(digest); }

  // The digest the watch compares files by.
  static std::string digestOf(std::string_view bytes);
  // The file's current digest, or nullopt when it can't be read.
  std::optional<std::string> currentDigest(std::string* why = nullptr) const;

 private:
  bool watchFolder();
  bool concernsFile(std::string_view eventName) const;

  std::string folder_;    // the confined root, as the gateway reads files
  std::string name_;      // the file's path inside it
  std::string watched_;   // the folder being watched (absolute)
  std::string fileName_;  // the last component of name_
  int inotify_ = -1;
  int watch_ = -1;
  std::optional<std::string> seen_;
  std::optional<Clock::time_point> firstEvent_;
  Clock::time_point lastEvent_{};
  std::optional<Clock::time_point> nextRewatch_;
};

}  // namespace velquor::process
