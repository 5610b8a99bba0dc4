// One blocking HTTP exchange through libcurl, for the command-line client and the control
// plane client. Never call it from an engine worker: it blocks its thread.
//
//   http::OutgoingRequest request{.method = "GET", .url = url, .timeout = 5s};
//   auto answer = http::send(request);
//   if (!answer) return base::fail(answer.error());
#pragma once

#include <atomic>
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
  // Redirects followed (to the protocols above only); 0 returns a redirect as the answer.
  long maxRedirects = 0;
  // PEM certificates the server's must chain to, instead of the system's roots.
  std::string caPem;
  // Set from another thread to give up at once (checked at least once a second).
  const std::atomic<bool>* cancel = nullptr;
  // Answer header whose last value is kept (in Answer::header), e.g. "Cache-Control".
  std::string keepHeader;
};

struct Answer {
  long status = 0;
  std::string body;
  bool cut = false;  // more than maxAnswerBytes came
  std::string header;  // the last value of OutgoingRequest::keepHeader in the final answer
};

// The answer, whatever its status; a failure when no answer came (texts such as
// "connection failed: Connection refused" or the request's timeoutText).
base::Result<Answer> send(const OutgoingRequest& request);

}  // namespace velquor::http
