// The gateway's side of a control plane: login with the gateway's client credentials, an
// access token kept fresh (on demand and by a background thread), and authenticated JSON
// requests for the configuration download and the access-log sink.
//
//   ControlPlaneClient client(url, gatewayId, clientId, clientSecret);
//   if (auto status = client.Login(deadline); !status) fail(status.error());
//   client.StartRefresher();
//   auto body = client.GetJSON(deadline, "/internal/v1/gateway/" + id + "/config");
//
// The client secret and the tokens never appear in
// an error text or a log line. Every call blocks its caller: call it from a thread of
// its own (the sink runner's, the start-up thread), never from an engine worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/status.h"
#include "log/log.h"

namespace velquor::controlplane {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Every token endpoint failure starts with this text.
inline constexpr std::string_view kAuthenticationFailed = "control plane authentication failed";
bool IsAuthenticationFailure(std::string_view error);

struct HttpResponse {
  int status = 0;
  std::string body;  // read to its end
};

// One HTTP exchange; libcurl in the gateway, a fake in the unit tests.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // The response, whatever its status, or the transport's failure.
  virtual base::Result<HttpResponse> Send(std::string_view method, const std::string& url,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const std::string& body, Deadline deadline) = 0;
};

// libcurl: one reusable handle per calling thread, the system's root certificates for https.
std::unique_ptr<HttpTransport> NewCurlTransport();

// Checks the control plane URL before any request: an http or https URL with a host.
base::Status CheckControlPlaneURL(std::string_view url);

class ControlPlaneClient {
 public:
  // Trailing "/" are removed from `baseURL`; no request is made.
  ControlPlaneClient(std::string baseURL, std::string gatewayID, std::string clientID, std::string clientSecret,
                     std::unique_ptr<HttpTransport> transport = NewCurlTransport(),
                     std::function<Clock::time_point()> now = [] { return Clock::now(); });
  ~ControlPlaneClient();
  ControlPlaneClient(const ControlPlaneClient&) = delete;
  ControlPlaneClient& operator=(const ControlPlaneClient&) = delete;

  const std::string& GatewayID() const { return gatewayID_; }
  base::Status Login(Deadline deadline);
  // Refreshes with the refresh token, or logs in again when there is none or it fails.
  base::Status Refresh(Deadline deadline);
  // Refreshes every `period` (each bounded by 10 s) until StopRefresher or destruction.
  void StartRefresher(std::chrono::milliseconds period = std::chrono::minutes(4));
  void StopRefresher();
  // Authenticated GET; the body of a 200 answer.
  base::Result<std::string> GetJSON(Deadline deadline, std::string_view path);
  // Authenticated POST of a JSON body; succeeds on 200.
  base::Status PostJSON(Deadline deadline, std::string_view path, const std::string& jsonBody);

  // Each request is bounded by this as well as by its caller's deadline.
  static constexpr auto kRequestLimit = std::chrono::seconds(5);
  // A token with less than this left is refreshed before use.
  static constexpr auto kRefreshMargin = std::chrono::seconds(30);

 private:
  base::Status postToken(Deadline deadline, std::string_view path, const std::string& body);
  base::Status loginLocked(Deadline deadline);
  base::Status refreshLocked(Deadline deadline);
  // The access token to use; refreshed first when missing, near its end or equal to `stale`.
  base::Result<std::string> token(Deadline deadline, const std::string& stale);
  base::Result<HttpResponse> request(Deadline deadline, std::string_view method, std::string_view path,
                                     const std::string* body);
  std::string tokenPath() const { return "/internal/v1/gateway/" + gatewayID_ + "/token"; }

  const std::string baseURL_;
  const std::string gatewayID_;
  const std::string clientID_;
  const std::string clientSecret_;
  std::unique_ptr<HttpTransport> transport_;
  std::function<Clock::time_point()> now_;
  log::Logger log_;

  std::mutex mu_;  // serialises login and refresh; guards the tokens
  std::string accessToken_;
  std::string refreshToken_;
  Clock::time_point accessExpiry_{};

  std::mutex refresherMu_;
  std::condition_variable refresherWake_;
  bool refresherStop_ = false;
  std::thread refresher_;
};

// Encodes a JSON text the way the control plane's peers expect: "<", ">" and "&" inside
// strings as \u003c, \u003e and \u0026.
std::string EscapeHtmlInJson(std::string json);

}  // namespace velquor::controlplane
