/*
 * Checks a local configuration and sends it to the support server over HTTP, or asks that server
 * to release its testing configuration. SupportFlags takes host, port, token and time limit from
 * the environment, and command line flags then replace them. callSupport returns an HTTP answer of
 * whatever status as a result and keeps errors for refused input and failed transfers.
 * reportSupportResult turns either outcome into printed text and a final status.
 */
#include "supportctl/support_client.h"

#include <CLI/CLI.hpp>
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
                                        const std::optional<std::string>& body) {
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
  // Refers to the caller's string without copying it, so that string must stay alive until send
  // returns.
  request.body = body ? &*body : nullptr;
  // Rounded up because a limit below one millisecond would otherwise become zero: 500 microseconds
  // are sent as 1 ms.
  request.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  request.timeoutText = "no answer within " + formatDuration(timeout);
  request.protocols = "http";
  // The support server sits on a private network; its token is not for a proxy.
  request.bypassProxy = true;
  request.userAgent = "velquor/" + std::string(process::kVersion);
  request.maxAnswerBytes = kMaxAnswerBytes;
  auto received = http::send(request);
  if (!received) return base::fail(failedTransfer(method, url, received.error()));
  return SupportAnswer{received->status, std::string(base::trimAsciiSpace(received->body))};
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

base::Status runPushConfig(std::string_view folder, std::string_view fileName, const SupportFlags& flags,
                           std::string_view apiPath, std::ostream& out, std::string_view successText) {
  check::CheckResult checked = check::runCheck(folder, fileName, out, process::stdoutIsTerminal(fdOf(out)));
  if (checked.aborted) return base::fail(std::string(check::kCheckAborted));
  if (!checked.sendable()) {
    out << "The config has errors, nothing was sent.\n";
    return base::fail(std::string(check::kCheckAborted));
  }
  // Has to precede the encoding, because EncodeJsonDocument yields a plain string and no error.
  // Nothing about this failure has gone to out, so the returned message carries the cause itself.
  if (auto encodable = config::CheckJsonEncodable(*checked.document); !encodable)
    return base::fail("encode config: " + encodable.error());
  const std::string json = config::EncodeJsonDocument(*checked.document);
  const auto answer = callSupport(flags.timeout, "POST", flags.baseURL() + std::string(apiPath), flags.token, json);
  return reportSupportResult(out, answer, successText);
}

base::Status runReleaseTestingConfig(const SupportFlags& flags, std::ostream& out) {
  // Passing no body also leaves out the Content-Type header.
  const auto answer = callSupport(flags.timeout, "DELETE", flags.baseURL() + std::string(kTestingConfigPath),
                                  flags.token, std::nullopt);
  return reportSupportResult(out, answer, "Testing config released.");
}

}  // namespace velquor::supportctl
