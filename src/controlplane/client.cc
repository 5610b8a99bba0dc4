/*
 * Gets an access and a refresh token from the control plane and sends JSON requests that carry the
 * access token. GetJSON and PostJSON go through request, which asks token for a bearer; token
 * refreshes when needed, and a refresh that fails falls back to a login. Both end in postToken,
 * the one place where the tokens and their expiry are stored. mu_ is held during a token exchange,
 * so other callers wait and then find the new token, while the JSON requests themselves run
 * without it.
 */
#include "controlplane/client.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace velquor::controlplane {
namespace {

// Covers a refresh and the login that may follow it: two requests of at most 5 s each.
constexpr auto kRefresherLimit = std::chrono::seconds(10);

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

struct TokenResponse {
  std::string accessToken;
  std::string refreshToken;
  // Stays 0 when the key is absent or null; the token then counts as near its end and the next
  // request refreshes it.
  int64_t expiresIn = 0;
};

// Keys match without regard to case; unknown keys are ignored; "expires_in" must be an
// integer.
base::Result<TokenResponse> decodeTokenResponse(const std::string& body) {
  TokenResponse out;
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail("decoding token response: not a JSON object");
  for (const auto& [key, value] : doc.items()) {
    if (base::asciiIEquals(key, "access_token") || base::asciiIEquals(key, "refresh_token")) {
      if (value.is_null()) continue;
      if (!value.is_string()) return base::fail("decoding token response: " + key + " is not a string");
      (base::asciiIEquals(key, "access_token") ? out.accessToken : out.refreshToken) = value.get<std::string>();
    } else if (base::asciiIEquals(key, "expires_in")) {
      if (value.is_null()) continue;
      if (!value.is_number_integer()) return base::fail("decoding token response: expires_in is not an integer");
      out.expiresIn = value.get<int64_t>();
    }
  }
  return out;
}

}  // namespace

bool IsAuthenticationFailure(std::string_view error) { return error.starts_with(kAuthenticationFailed); }

std::string EscapeHtmlInJson(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    // These bytes can only stand inside strings in a JSON text.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

base::Status CheckControlPlaneURL(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view name = scheme == std::string_view::npos ? std::string_view() : url.substr(0, scheme);
  const bool web = base::asciiIEquals(name, "http") || base::asciiIEquals(name, "https");
  if (!web || url.size() == scheme + 3 || url[scheme + 3] == '/')
    return base::fail("control plane URL \"" + std::string(url) + "\" is not an http:// or https:// URL with a host");
  return {};
}

ControlPlaneClient::ControlPlaneClient(std::string baseURL, std::string gatewayID, std::string clientID,
                                       std::string clientSecret, std::unique_ptr<HttpTransport> transport,
                                       std::function<Clock::time_point()> now)
    : baseURL_(trimTrailingSlashes(std::move(baseURL))),
      gatewayID_(std::move(gatewayID)),
      clientID_(std::move(clientID)),
      clientSecret_(std::move(clientSecret)),
      transport_(std::move(transport)),
      now_(std::move(now)),
      log_(log::GetLog("ControlPlaneClient")) {}

// The thread uses this object's members, and destroying a std::thread that is still joinable ends
// the process.
ControlPlaneClient::~ControlPlaneClient() { StopRefresher(); }

// Call with mu_ held. Both tokens must be present before either is replaced, so a failed exchange
// leaves the old pair and its expiry in place.
base::Status ControlPlaneClient::postToken(Deadline deadline, std::string_view path, const std::string& body) {
  const std::string url = baseURL_ + std::string(path);
  auto response = transport_->Send("POST", url, {{"Content-Type", "application/json"}}, body,
                                   std::min(deadline, Clock::now() + kRequestLimit));
  if (!response) return base::fail("Post \"" + url + "\": " + response.error());
  if (response->status != 200)
    return base::fail(std::string(kAuthenticationFailed) + ": status " + std::to_string(response->status));
  auto tokens = decodeTokenResponse(response->body);
  if (!tokens) return tokens.status();
  if (tokens->accessToken.empty() || tokens->refreshToken.empty())
    return base::fail(std::string(kAuthenticationFailed) + ": empty token response");
  accessToken_ = std::move(tokens->accessToken);
  refreshToken_ = std::move(tokens->refreshToken);
  // With expires_in 300, token starts refreshing once more than 270 s have passed, as it wants 30
  // s left.
  accessExpiry_ = now_() + std::chrono::seconds(tokens->expiresIn);
  return {};
}

base::Status ControlPlaneClient::loginLocked(Deadline deadline) {
  // Keys in this order; nlohmann's object keeps its keys sorted, which is the same.
  nlohmann::json body = {{"client_id", clientID_}, {"client_secret", clientSecret_}};
  return postToken(deadline, tokenPath(), EscapeHtmlInJson(body.dump()));
}

base::Status ControlPlaneClient::refreshLocked(Deadline deadline) {
  if (!refreshToken_.empty()) {
    nlohmann::json body = {{"refresh_token", refreshToken_}};
    auto refreshed = postToken(deadline, tokenPath() + "/refresh", EscapeHtmlInJson(body.dump()));
    if (refreshed) return {};
    log_.warn("token refresh failed, logging in again", {{"error", refreshed.error()}});
  }
  // Any failure of the refresh, a transport error included, leads here, and the login gets only
  // what is left of the same deadline.
  return loginLocked(deadline);
}

base::Status ControlPlaneClient::Login(Deadline deadline) {
  std::lock_guard lock(mu_);
  return loginLocked(deadline);
}

base::Status ControlPlaneClient::Refresh(Deadline deadline) {
  std::lock_guard lock(mu_);
  return refreshLocked(deadline);
}

base::Result<std::string> ControlPlaneClient::token(Deadline deadline, const std::string& stale) {
  std::lock_guard lock(mu_);
  // `stale` is a token just answered with 401. If another thread replaced it while this one waited
  // for mu_, the two differ and the new token can be used without a second refresh.
  const bool needed =
      accessToken_.empty() || accessExpiry_ - now_() < kRefreshMargin || (!stale.empty() && stale == accessToken_);
  if (needed) {
    if (auto refreshed = refreshLocked(deadline); !refreshed) return base::fail(refreshed.error());
  }
  return accessToken_;
}

base::Result<HttpResponse> ControlPlaneClient::request(Deadline deadline, std::string_view method,
                                                       std::string_view path, const std::string* body) {
  const std::string url = baseURL_ + std::string(path);
  std::string stale;
  for (int attempt = 0;; ++attempt) {
    auto bearer = token(deadline, stale);
    if (!bearer) return base::fail(bearer.error());
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + *bearer}};
    if (body) headers.emplace_back("Content-Type", "application/json");
    auto response = transport_->Send(method, url, headers, body ? *body : std::string(),
                                     std::min(deadline, Clock::now() + kRequestLimit));
    if (!response)
      return base::fail(std::string(method == "GET" ? "Get" : "Post") + " \"" + url + "\": " + response.error());
    // A token the control plane no longer takes: one refresh, one more try.
    if (response->status == 401 && attempt == 0) {
      // The headers hold their own copy, so the token can be moved. A second 401 is returned like
      // any other answer, so the loop sends at most twice.
      stale = std::move(*bearer);
      continue;
    }
    return response;
  }
}

base::Result<std::string> ControlPlaneClient::GetJSON(Deadline deadline, std::string_view path) {
  auto response = request(deadline, "GET", path, nullptr);
  if (!response) return base::fail(response.error());
  if (response->status != 200) return base::fail("invalid status code: " + std::to_string(response->status));
  return std::move(response->body);
}

base::Status ControlPlaneClient::PostJSON(Deadline deadline, std::string_view path, const std::string& jsonBody) {
  auto response = request(deadline, "POST", path, &jsonBody);
  if (!response) return response.status();
  if (response->status != 200) return base::fail("invalid status code: " + std::to_string(response->status));
  return {};
}

void ControlPlaneClient::StartRefresher(std::chrono::milliseconds period) {
  // Assigning to a joinable std::thread ends the process, so an earlier refresher is joined first.
  // refresher_ itself has no lock: starting and stopping must not overlap between threads.
  StopRefresher();
  {
    std::lock_guard lock(refresherMu_);
    refresherStop_ = false;
  }
  refresher_ = std::thread([this, period] {
    std::unique_lock lock(refresherMu_);
    // False means the period ran out, true means stop. The first refresh therefore comes one
    // period after the start, and a failed one is followed by another try after the next period.
    while (!refresherWake_.wait_for(lock, period, [this] { return refresherStop_; })) {
      // Released during the refresh so that StopRefresher can set the flag meanwhile; its join
      // still waits for that refresh to end.
      lock.unlock();
      auto refreshed = Refresh(Clock::now() + kRefresherLimit);
      if (refreshed) log_.debug("control plane token refreshed");
      else log_.error("background token refresh failed", {{"error", refreshed.error()}});
      lock.lock();
    }
  });
}

void ControlPlaneClient::StopRefresher() {
  {
    // Setting the flag under the lock keeps the change from falling between the thread's check and
    // its wait, where the wake-up would be lost.
    std::lock_guard lock(refresherMu_);
    refresherStop_ = true;
  }
  refresherWake_.notify_all();
  // Joined after the lock is released, because the thread needs refresherMu_ to leave its wait.
  if (refresher_.joinable()) refresher_.join();
}

}  // namespace velquor::controlplane
