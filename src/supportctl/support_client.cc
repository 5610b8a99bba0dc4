#include "supportctl/support_client.h"

#include <curl/curl.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>

#include "check/check.h"
#include "config/decode_json.h"
#include "config/format.h"
#include "process/build_info.h"
#include "process/env_defaults.h"

namespace velquor::supportctl {
namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// libcurl wants this before any other call, once per process, and never undone here: the
// process ends soon after its one request.
void initCurlOnce() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct AnswerBody {
  std::string data;
  bool cut = false;  // more than kMaxAnswerBytes came
};

size_t keepAnswer(char* data, size_t size, size_t count, void* target) {
  auto& body = *static_cast<AnswerBody*>(target);
  const size_t length = size * count;
  const size_t room = kMaxAnswerBytes - body.data.size();
  if (length > room) {
    body.data.append(data, room);
    body.cut = true;
    return 0;  // ends the transfer
  }
  body.data.append(data, length);
  return length;
}

// A header value must not end the header early; the token itself stays out of the message.
bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string failedTransfer(std::string_view method, const std::string& url, std::string_view detail) {
  return std::string(method) + " " + url + ": " + std::string(detail);
}

// The fd behind `out` when it is the process's standard output; -1 for any other stream.
int fdOf(const std::ostream& out) { return &out == &std::cout ? 1 : -1; }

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
  uint64_t u = negative ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  std::string out;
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

SupportAnswer callSupport(std::chrono::nanoseconds timeout, std::string_view method, const std::string& url,
                          const std::string& token, const std::optional<std::string>& body) {
  SupportAnswer answer;
  // libcurl reads a zero limit as none at all.
  if (timeout.count() <= 0) {
    answer.error = failedTransfer(method, url, "no answer within " + formatDuration(timeout));
    return answer;
  }
  if (!validHeaderValue(token)) {
    answer.error = failedTransfer(method, url, "the token contains a control character");
    return answer;
  }
  initCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    answer.error = failedTransfer(method, url, "could not set up the HTTP client");
    return answer;
  }
  CURL* h = curl.get();

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  // libcurl would wait for a "100 Continue" before larger bodies.
  addHeader("Expect:");
  if (body) addHeader("Content-Type: application/json");
  if (!token.empty()) addHeader("Authorization: Bearer " + token);

  const std::string methodText(method);
  const std::string userAgent = "velquor/" + std::string(process::kVersion);
  char errorText[CURL_ERROR_SIZE] = {};
  AnswerBody received;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // The support server sits on a private network; its token is not for a proxy.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>((timeout.count() + 999'999) / 1'000'000));
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keepAnswer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (methodText != (body ? "POST" : "GET")) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.text = std::string(trim(received.data));
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && received.cut)) return answer;

  std::string detail;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    detail = "no answer within " + formatDuration(timeout);
  } else if (code == CURLE_COULDNT_CONNECT) {
    // libcurl's own text carries the time it took, which says nothing here.
    long osError = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError);
    detail = osError != 0 ? "connection failed: " + std::string(std::strerror(static_cast<int>(osError)))
                          : std::string("connection failed");
  } else {
    detail = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
  }
  answer.error = failedTransfer(method, url, detail);
  return answer;
}

std::string_view reasonPhrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::optional<std::string> reportSupportResult(std::ostream& out, long status, std::string_view text,
                                               const std::optional<std::string>& error,
                                               std::string_view successText) {
  if (error) {
    out << "Could not reach the support server: " << *error << "\n"
        << "Check --sHost / --sPort (SUPPORT_HOST / SUPPORT_PORT) and that the gateway is running.\n";
    return std::string(check::kCheckAborted);
  }
  if (status == 200) {
    out << successText << "\n";
    return std::nullopt;
  }
  if (status == 401) {
    out << "The support server refused the token.\n"
        << "Check --sToken / SUPPORT_TOKEN.\n";
    return std::string(check::kCheckAborted);
  }
  const std::string_view reason = reasonPhrase(status);
  out << "The support server answered " << status << (reason.empty() ? "" : " ") << reason << ".\n";
  if (!text.empty()) out << text << "\n";
  return std::string(check::kCheckAborted);
}

std::optional<std::string> runPushConfig(std::string_view folder, std::string_view fileName,
                                         const SupportFlags& flags, std::string_view apiPath, std::ostream& out,
                                         std::string_view successText) {
  check::CheckResult checked = check::runCheck(folder, fileName, out, process::stdoutIsTerminal(fdOf(out)));
  if (checked.aborted) return std::string(check::kCheckAborted);
  if (!checked.sendable()) {
    out << "The config has errors, nothing was sent.\n";
    return std::string(check::kCheckAborted);
  }
  if (auto error = config::CheckJsonEncodable(*checked.document)) return "encode config: " + *error;
  const std::string json = config::EncodeJsonDocument(*checked.document);
  const SupportAnswer answer =
      callSupport(flags.timeout, "POST", flags.baseURL() + std::string(apiPath), flags.token, json);
  return reportSupportResult(out, answer.status, answer.text, answer.error, successText);
}

std::optional<std::string> runReleaseTestingConfig(const SupportFlags& flags, std::ostream& out) {
  const SupportAnswer answer = callSupport(flags.timeout, "DELETE", flags.baseURL() + std::string(kTestingConfigPath),
                                           flags.token, std::nullopt);
  return reportSupportResult(out, answer.status, answer.text, answer.error, "Testing config released.");
}

}  // namespace velquor::supportctl
