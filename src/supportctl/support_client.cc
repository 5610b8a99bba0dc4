#include "supportctl/support_client.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>

#include "check/check.h"
#include "config/decode_json.h"
#include "config/format.h"
#include "base/text.h"
#include "http/http_client.h"
#include "http/status_text.h"
#include "process/build_info.h"
#include "process/env_defaults.h"

namespace velquor::supportctl {
namespace {

// A header value must not end the header early; the token itself stays out of the message.
bool validHeaderValue(std::string_view value) {
  // Reading bytes as unsigned keeps those from 0x80 up, as in UTF-8 text, from looking negative
  // and being refused as control characters.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string failedTransfer(std::string_view method, const std::string& url, std::string_view detail) {
  return std::string(method) + " " + url + ": " + std::string(detail);
}

// The fd behind `out` when it is the process's standard output; -1 for any other stream.
int fdOf(const std::ostream& out) { return &out == &std::cout ? 1 : -1; }

// Takes the last `precision` decimal digits off value, leaving the whole part there, and drops
// trailing zeros. With 1500 and precision 3 the digits 0, 0 and 5 come off in turn; value ends as
// 1 and digits as ".5".
void fraction(std::string& digits, uint64_t& value, int precision) {
  bool any = false;
  for (int i = 0; i < precision; ++i) {
    const char digit = static_cast<char>('0' + value % 10);
    any = any || digit != '0';
    if (any) digits.insert(digits.begin(), digit);
    value /= 10;
  }
  if (any) digits.insert(digits.begin(), '.');
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose magnitude does
  // not fit the signed type.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  std::string out;
  // Without this case zero would come out as "0ns" from the branch below.
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    // Below a second the unit follows the size: ns, µs or ms, with a fraction.
    const char* unit = u < 1'000 ? "ns" : u < 1'000'000 ? "\xC2\xB5s" : "ms";
    const int precision = u < 1'000 ? 0 : u < 1'000'000 ? 3 : 6;
    std::string frac;
    fraction(frac, u, precision);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac;
    // For 90.5 seconds this leaves 90 in u and ".5" in frac. The steps below then build "30.5s"
    // and put the minute in front, giving "1m30.5s". Hours are not split into days.
    fraction(frac, u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

SupportFlags SupportFlags::fromEnvironment() {
  SupportFlags flags;
  flags.host = process::envTextOr("SUPPORT_HOST", flags.host);
  flags.port = process::envTextOr("SUPPORT_PORT", flags.port);
  flags.token = process::envTextOr("SUPPORT_TOKEN", "");
  flags.timeout = process::envDurationOr("SUPPORT_TIMEOUT", kDefaultSupportTimeout);
  return flags;
}

// The options write straight into this object, so it must keep its address until parsing is done.
// The defaults shown in the help are captured here, so values from the environment have to be
// loaded first.
void SupportFlags::registerFlags(CLI::App& command) {
  command.add_option("--sHost", host, "host of the support server (defaults to $SUPPORT_HOST)")
      ->capture_default_str();
  command.add_option("--sPort", port, "port of the support server (defaults to $SUPPORT_PORT)")
      ->capture_default_str();
  // No default shown: it may come from the environment and is a secret.
  command.add_option("--sToken", token,
                     "bearer token of the support server. never logged (defaults to $SUPPORT_TOKEN)");
  command
      .add_option_function<std::string>(
          "--sTimeout",
          [this](const std::string& value) {
            auto parsed = process::ParseDuration(value);
            if (!parsed)
              throw CLI::ValidationError("invalid argument " + config::quote(value) +
                                         " for \"--sTimeout\" flag: time: invalid duration " + config::quote(value));
            timeout = *parsed;
          },
          "max time to wait for the support server, e.g. 30s (defaults to $SUPPORT_TIMEOUT)")
      ->default_str(formatDuration(timeout));
}

std::string SupportFlags::baseURL() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + port;
}

base::Result<SupportAnswer> callSupport(std::chrono::nanoseconds timeout, std::string_view method,
                                        const std::string& url, const std::string& token,
                                        const std::optional<std::string>& body, std::size_t maxAnswerBytes) {
  // libcurl reads a zero limit as none at all.
  if (timeout.count() <= 0)
    return base::fail(failedTransfer(method, url, "no answer within " + formatDuration(timeout)));
  if (!validHeaderValue(token))
    return base::fail(failedTransfer(method, url, "the token contains a control character"));
  http::OutgoingRequest request;
  request.method = method;
  request.url = url;
  if (body) request.headerLines.push_back("Content-Type: application/json");
  if (!token.empty()) request.headerLines.push_back("Authorization: Bearer " + token);
  request.body = body ? &*body : nullptr;
  request.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  request.timeoutText = "no answer within " + formatDuration(timeout);
  request.protocols = "http";
  // The support server sits on a private network; its token is not for a proxy.
  request.bypassProxy = true;
  request.userAgent = "velquor/" + std::string(process::kVersion);
  request.maxAnswerBytes = maxAnswerBytes;
  auto received = http::send(request);
  if (!received) return base::fail(failedTransfer(method, url, received.error()));
  return SupportAnswer{received->status, std::string(base::trimAsciiSpace(received->body)), received->cut};
}

// Each failure explains itself on out and returns the same kCheckAborted text, so the status alone
// does not tell a caller which case occurred.
base::Status reportSupportResult(std::ostream& out, const base::Result<SupportAnswer>& answer,
                                 std::string_view successText) {
  if (!answer) {
    out << "Could not reach the support server: " << answer.error() << "\n"
        << "Check --sHost / --sPort (SUPPORT_HOST / SUPPORT_PORT) and that the gateway is running.\n";
    return base::fail(std::string(check::kCheckAborted));
  }
  const long status = answer->status;
  // Another 2xx status is not a success here; it falls through to the general failure at the end.
  if (status == 200) {
    out << successText << "\n";
    return {};
  }
  if (status == 401) {
    out << "The support server refused the token.\n"
        << "Check --sToken / SUPPORT_TOKEN.\n";
    return base::fail(std::string(check::kCheckAborted));
  }
  const std::string_view reason = http::reasonPhrase(static_cast<int>(status));
  // A status without a known phrase prints as the number and a full stop, with no stray space.
  out << "The support server answered " << status << (reason.empty() ? "" : " ") << reason << ".\n";
  if (!answer->text.empty()) out << answer->text << "\n";
  return base::fail(std::string(check::kCheckAborted));
}

namespace {

// Checks the file like `velquor check`, printing its report; the JSON form of the checked
// document, or a failure (check::kCheckAborted once the reason is printed).
base::Result<std::string> checkedDocument(std::string_view folder, std::string_view fileName, std::ostream& out) {
  check::CheckResult checked = check::runCheck(folder, fileName, out, process::stdoutIsTerminal(fdOf(out)));
  if (checked.aborted) return base::fail(std::string(check::kCheckAborted));
  if (!checked.sendable()) {
    out << "The config has errors, nothing was sent.\n";
    return base::fail(std::string(check::kCheckAborted));
  }
  if (auto encodable = config::CheckJsonEncodable(*checked.document); !encodable)
    return base::fail("encode config: " + encodable.error());
  return config::EncodeJsonDocument(*checked.document);
}

// A name as typed in a document, quoted when it holds blanks, quotes or control characters.
std::string shownName(const std::string& name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 0x20 && c != 0x7F && c != '"' && c != '\\';
  });
  return plain ? name : config::quote(name);
}

std::string paint(std::string_view text, std::string_view code, bool colour) {
  if (!colour) return std::string(text);
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

// One item of a summary line: its text as printed and its width on the screen.
struct Item {
  std::string text;
  std::size_t width;
};

Item item(std::string_view sign, const std::string& name, const std::vector<std::string>& keys,
          std::string_view code, bool colour) {
  std::string plain = std::string(sign) + " " + shownName(name);
  if (!keys.empty()) {
    plain += " (";
    for (std::size_t i = 0; i < keys.size(); ++i) plain += (i ? ", " : "") + shownName(keys[i]);
    plain += ")";
  }
  // Columns, not bytes: UTF-8 continuation bytes take none.
  const std::size_t width = static_cast<std::size_t>(
      std::count_if(plain.begin(), plain.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
  return {paint(plain, code, colour), width};
}

constexpr std::size_t kSummaryWidth = 100;
constexpr std::string_view kItemGap = "   ";

}  // namespace

void renderDiffReport(const config::DiffReport& report, std::ostream& out, bool colour) {
  if (report.diff.empty()) {
    out << "No changes: the file matches the running config (" << report.runningFingerprint << ").\n";
    return;
  }
  std::vector<std::pair<std::string, std::vector<Item>>> lines;
  for (const auto& section : config::kDiffSections) {
    const config::TableDiff& table = report.diff.*section.table;
    if (table.empty()) continue;
    std::vector<Item> items;
    for (const auto& name : table.added) items.push_back(item("+", name, {}, "32", colour));
    for (const auto& entry : table.changed) items.push_back(item("~", entry.name, entry.keys, "33", colour));
    for (const auto& name : table.removed) items.push_back(item("-", name, {}, "31", colour));
    lines.emplace_back(std::string(section.words) + ":", std::move(items));
  }
  for (auto [words, keys] : {std::pair{"global config:", &report.diff.globalConfig},
                             std::pair{"other:", &report.diff.other}}) {
    if (keys->empty()) continue;
    std::vector<Item> items;
    for (const auto& key : *keys) items.push_back(item("~", key, {}, "33", colour));
    lines.emplace_back(words, std::move(items));
  }
  std::size_t labelWidth = 0;
  for (const auto& [label, items] : lines) labelWidth = std::max(labelWidth, label.size());

  out << "Running config " << report.runningFingerprint << ", file config " << report.proposedFingerprint << ":\n";
  const std::string indent(2 + labelWidth + 1, ' ');
  for (const auto& [label, items] : lines) {
    out << "  " << label << std::string(labelWidth + 1 - label.size(), ' ');
    std::size_t column = indent.size();
    bool first = true;
    for (const auto& i : items) {
      if (!first && column + kItemGap.size() + i.width > kSummaryWidth) {
        out << "\n" << indent;
        column = indent.size();
        first = true;
      }
      if (!first) {
        out << kItemGap;
        column += kItemGap.size();
      }
      out << i.text;
      column += i.width;
      first = false;
    }
    out << "\n";
  }
  out << "Nothing was swapped; \"swap-config\" applies the file.\n";
}

base::Status runPushConfig(std::string_view folder, std::string_view fileName, const SupportFlags& flags,
                           std::string_view apiPath, std::ostream& out, std::string_view successText) {
  auto json = checkedDocument(folder, fileName, out);
  if (!json) return json.status();
  const auto answer = callSupport(flags.timeout, "POST", flags.baseURL() + std::string(apiPath), flags.token, *json);
  return reportSupportResult(out, answer, successText);
}

base::Status runDiffConfig(std::string_view folder, std::string_view fileName, const SupportFlags& flags,
                           std::ostream& out) {
  auto json = checkedDocument(folder, fileName, out);
  if (!json) return json.status();
  const auto answer = callSupport(flags.timeout, "POST", flags.baseURL() + std::string(kDiffConfigPath), flags.token,
                                  *json, kMaxDiffAnswerBytes);
  if (!answer || answer->status != 200) return reportSupportResult(out, answer, "");
  auto report = answer->cut ? base::fail("longer than " + std::to_string(kMaxDiffAnswerBytes) + " bytes")
                            : config::DecodeDiffReport(answer->text);
  if (!report) {
    out << "The support server's answer can't be read: " << report.error() << ".\n";
    return base::fail(std::string(check::kCheckAborted));
  }
  renderDiffReport(*report, out, process::stdoutIsTerminal(fdOf(out)));
  return {};
}

base::Status runReleaseTestingConfig(const SupportFlags& flags, std::ostream& out) {
  // Passing no body also leaves out the Content-Type header.
  const auto answer = callSupport(flags.timeout, "DELETE", flags.baseURL() + std::string(kTestingConfigPath),
                                  flags.token, std::nullopt);
  return reportSupportResult(out, answer, "Testing config released.");
}

}  // namespace velquor::supportctl
