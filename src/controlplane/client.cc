#include "controlplane/client.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace velquor::controlplane {
namespace {

constexpr auto kRefresherLimit = std::chrono::seconds(10);

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct TokenResponse {
  std::string accessToken;
  std::string refreshToken;
  int64_t expiresIn = 0;
};

// Keys match without regard to case; unknown keys are ignored; "expires_in" must be an
// integer. Returns an error text.
std::string decodeTokenResponse(const std::string& body, TokenResponse& out) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "decoding token response: not a JSON object";
  for (const auto& [key, value] : doc.items()) {
    if (equalsIgnoreCase(key, "access_token") || equalsIgnoreCase(key, "refresh_token")) {
      if (value.is_null()) continue;
      if (!value.is_string()) return "decoding token response: " + key + " is not a string";
      (equalsIgnoreCase(key, "access_token") ? out.accessToken : out.refreshToken) = value.get<std::string>();
    } else if (equalsIgnoreCase(key, "expires_in")) {
      if (value.is_null()) continue;
      if (!value.is_number_integer()) return "decoding token response: expires_in is not an integer";
      out.expiresIn = value.get<int64_t>();
    }
  }
  return {};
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

std::string CheckControlPlaneURL(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view name = scheme == std::string_view::npos ? std::string_view() : url.substr(0, scheme);
  const bool web = equalsIgnoreCase(name, "http") || equalsIgnoreCase(name, "https");
  if (!web || url.size() == scheme + 3 || url[scheme + 3] == '/')
    return "control plane URL \"" + std::string(url) + "\" is not an http:// or https:// URL with a host";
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

ControlPlaneClient::~ControlPlaneClient() { StopRefresher(); }

std::string ControlPlaneClient::postToken(Deadline deadline, std::string_view path, const std::string& body) {
  const std::string url = baseURL_ + std::string(path);
  HttpResponse response;
  if (auto err = transport_->Send("POST", url, {{"Content-Type", "application/json"}}, body,
                                  std::min(deadline, Clock::now() + kRequestLimit), response);
      !err.empty())
    return "Post \"" + url + "\": " + err;
  if (response.status != 200) return std::string(kAuthenticationFailed) + ": status " + std::to_string(response.status);
  TokenResponse tokens;
  if (auto err = decodeTokenResponse(response.body, tokens); !err.empty()) return err;
  if (tokens.accessToken.empty() || tokens.refreshToken.empty())
    return std::string(kAuthenticationFailed) + ": empty token response";
  accessToken_ = std::move(tokens.accessToken);
  refreshToken_ = std::move(tokens.refreshToken);
  accessExpiry_ = now_() + std::chrono::seconds(tokens.expiresIn);
  return {};
}

std::string ControlPlaneClient::loginLocked(Deadline deadline) {
  // Keys in this order; nlohmann's object keeps its keys sorted, which is the same.
  nlohmann::json body = {{"client_id", clientID_}, {"client_secret", clientSecret_}};
  return postToken(deadline, tokenPath(), EscapeHtmlInJson(body.dump()));
}

std::string ControlPlaneClient::refreshLocked(Deadline deadline) {
  if (!refreshToken_.empty()) {
    nlohmann::json body = {{"refresh_token", refreshToken_}};
    auto err = postToken(deadline, tokenPath() + "/refresh", EscapeHtmlInJson(body.dump()));
    if (err.empty()) return {};
    log_.warn("token refresh failed, logging in again", {{"error", err}});
  }
  return loginLocked(deadline);
}

std::string ControlPlaneClient::Login(Deadline deadline) {
  std::lock_guard lock(mu_);
  return loginLocked(deadline);
}

std::string ControlPlaneClient::Refresh(Deadline deadline) {
  std::lock_guard lock(mu_);
  return refreshLocked(deadline);
}

std::string ControlPlaneClient::token(Deadline deadline, const std::string& stale, std::string& out) {
  std::lock_guard lock(mu_);
  const bool needed =
      accessToken_.empty() || accessExpiry_ - now_() < kRefreshMargin || (!stale.empty() && stale == accessToken_);
  if (needed) {
    if (auto err = refreshLocked(deadline); !err.empty()) return err;
  }
  out = accessToken_;
  return {};
}

std::string ControlPlaneClient::request(Deadline deadline, std::string_view method, std::string_view path,
                                        const std::string* body, HttpResponse& response) {
  const std::string url = baseURL_ + std::string(path);
  std::string stale;
  for (int attempt = 0;; ++attempt) {
    std::string bearer;
    if (auto err = token(deadline, stale, bearer); !err.empty()) return err;
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + bearer}};
    if (body) headers.emplace_back("Content-Type", "application/json");
    response = {};
    if (auto err = transport_->Send(method, url, headers, body ? *body : std::string(),
                                    std::min(deadline, Clock::now() + kRequestLimit), response);
        !err.empty())
      return std::string(method == "GET" ? "Get" : "Post") + " \"" + url + "\": " + err;
    // A token the control plane no longer takes: one refresh, one more try.
    if (response.status == 401 && attempt == 0) {
      stale = std::move(bearer);
      continue;
    }
    return {};
  }
}

std::string ControlPlaneClient::GetJSON(Deadline deadline, std::string_view path, std::string& body) {
  HttpResponse response;
  if (auto err = request(deadline, "GET", path, nullptr, response); !err.empty()) return err;
  if (response.status != 200) return "invalid status code: " + std::to_string(response.status);
  body = std::move(response.body);
  return {};
}

std::string ControlPlaneClient::PostJSON(Deadline deadline, std::string_view path, const std::string& jsonBody) {
  HttpResponse response;
  if (auto err = request(deadline, "POST", path, &jsonBody, response); !err.empty()) return err;
  if (response.status != 200) return "invalid status code: " + std::to_string(response.status);
  return {};
}

void ControlPlaneClient::StartRefresher(std::chrono::milliseconds period) {
  StopRefresher();
  {
    std::lock_guard lock(refresherMu_);
    refresherStop_ = false;
  }
  refresher_ = std::thread([this, period] {
    std::unique_lock lock(refresherMu_);
    while (!refresherWake_.wait_for(lock, period, [this] { return refresherStop_; })) {
      lock.unlock();
      auto err = Refresh(Clock::now() + kRefresherLimit);
      if (err.empty()) log_.debug("control plane token refreshed");
      else log_.error("background token refresh failed", {{"error", err}});
      lock.lock();
    }
  });
}

void ControlPlaneClient::StopRefresher() {
  {
    std::lock_guard lock(refresherMu_);
    refresherStop_ = true;
  }
  refresherWake_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

}  // namespace velquor::controlplane
