// The client side of a running gateway's live-configuration API, behind the commands
// `set-testing-config`, `release-testing-config`, `swap-config` and `diff-config`.
//
//   SupportFlags flags = SupportFlags::fromEnvironment();
//   base::Status released = runReleaseTestingConfig(flags, std::cout);   // check::kCheckAborted on failure
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "config/document_diff.h"

namespace CLI {
class App;
}

namespace velquor::supportctl {

inline constexpr std::string_view kTestingConfigPath = "/api/v1/gateway/testing/config";
inline constexpr std::string_view kSwapConfigPath = "/api/v1/gateway/config/swap";
inline constexpr std::string_view kDiffConfigPath = "/api/v1/gateway/config/diff";
inline constexpr std::chrono::nanoseconds kDefaultSupportTimeout = std::chrono::seconds(15);
// Longer answers are cut; the server's texts are short.
inline constexpr std::size_t kMaxAnswerBytes = 65536;
// A diff report names entries of documents of up to 4 MiB each.
inline constexpr std::size_t kMaxDiffAnswerBytes = 16 * 1024 * 1024;

// Where the support server is and how long to wait for it; each client command has its own.
struct SupportFlags {
  std::string host = "127.0.0.1";
  std::string port = "8081";
  std::string token;  // never printed
  std::chrono::nanoseconds timeout = kDefaultSupportTimeout;

  // Defaults from SUPPORT_HOST, SUPPORT_PORT, SUPPORT_TOKEN and SUPPORT_TIMEOUT.
  static SupportFlags fromEnvironment();
  // Adds --sHost, --sPort, --sToken and --sTimeout, each defaulting to the current value.
  void registerFlags(CLI::App& command);
  // "http://host:port", an IPv6 host in square brackets.
  std::string baseURL() const;
};

struct SupportAnswer {
  long status = 0;
  std::string text;  // the body read, trimmed of white space
  bool cut = false;  // the body was longer than the limit
};

// One request; connecting, sending and receiving together take at most `timeout`.
// A JSON `body` is sent with its content type; "Authorization: Bearer <token>" only when
// `token` is not empty. At most `maxAnswerBytes` of the answer are read. Fails with
// "<method> <url>: <why>" when no answer came.
base::Result<SupportAnswer> callSupport(std::chrono::nanoseconds timeout, std::string_view method,
                                        const std::string& url, const std::string& token,
                                        const std::optional<std::string>& body,
                                        std::size_t maxAnswerBytes = kMaxAnswerBytes);

// Prints what the answer, or the failure to get one, means for the user; fails with
// check::kCheckAborted, the message already printed, for anything but a 200.
base::Status reportSupportResult(std::ostream& out, const base::Result<SupportAnswer>& answer,
                                 std::string_view successText);

// Checks `fileName` in `folder` like `velquor check`, printing its report, and sends the
// checked document to `apiPath` only when it has no errors. Fails with check::kCheckAborted
// once the reason is printed, or with a message still to print.
base::Status runPushConfig(std::string_view folder, std::string_view fileName, const SupportFlags& flags,
                           std::string_view apiPath, std::ostream& out, std::string_view successText);

// Checks `fileName` like runPushConfig, sends it to the diff route and prints what a swap of
// it would change (renderDiffReport). Succeeds once the differences, or that there are
// none, are printed; fails like runPushConfig.
base::Status runDiffConfig(std::string_view folder, std::string_view fileName, const SupportFlags& flags,
                           std::ostream& out);

// The summary of a diff report:
//   Running config 3f2a9c1b0e7d, file config 8c0d5e7a1b2c:
//     servers:       + billing   ~ users (URL, TLS)   - legacy
//     global config: ~ AuthMethod
//   Nothing was swapped; "swap-config" applies the file.
// or, without differences, "No changes: the file matches the running config (3f2a9c1b0e7d)."
// Only tables with differences get a line; long lines wrap under their first item. With
// `colour`, added entries are green, changed ones yellow and removed ones red.
void renderDiffReport(const config::DiffReport& report, std::ostream& out, bool colour);

// Asks the server to drop its testing config; fails like runPushConfig.
base::Status runReleaseTestingConfig(const SupportFlags& flags, std::ostream& out);

// A duration as Go writes it ("15s", "1m30s", "300ms", "1.5s"), the form the flags take.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace velquor::supportctl
