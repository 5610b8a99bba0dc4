// One blocking HTTP exchange through libcurl, for the command-line client and the control
// plane client. Never call it from an engine worker: it blocks its thread.
//
//   http::OutgoingRequest request{.method = "GET", .url = url, .timeout = 5s};
//   auto answer = http::send(request);
//   if (!answer) return base::fail(answer.error());
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace velquor::http {

struct OutgoingRequest {
  std::string_view method = "GET";
  std::string url;
  std::vector<std::string> headerLines;  // "Name: value"
  const std::string* body = nullptr;     // sent when set
  // Connecting, sending and receiving together; zero or less fails at once.
  std::chrono::milliseconds timeout{0};
  std::string timeoutText = "no answer in time";  // the failure's text when the time runs out
  const char* protocols = "http,https";
  bool bypassProxy = false;  // ignore http_proxy and friends
  std::string userAgent;     // libcurl's own when empty
  // Longer answers are cut to this size; the exchange still counts as a success.
  std::size_t maxAnswerBytes = std::numeric_limits<std::size_t>::max();
  // Keep a handle per calling thread, so that its connection is reused by the next call.
  bool reuseConnection = false;
};

struct Answer {
  long status = 0;
  std::string body;
  bool cut = false;  // more than maxAnswerBytes came
};

// The answer, whatever its status; a failure when no answer came (texts such as
// "connection failed: Connection refused" or the request's timeoutText).
base::Result<Answer> send(const OutgoingRequest& request);

}  // namespace velquor::http
