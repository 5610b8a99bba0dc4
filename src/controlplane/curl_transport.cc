// libcurl behind the control plane client: one easy handle per calling thread, so that its
// connection to the control plane is reused from one request to the next.

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "controlplane/client.h"

namespace velquor::controlplane {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::string Send(std::string_view method, const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                   Deadline deadline, HttpResponse& response) override {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // libcurl reads a zero limit as none at all.
    if (left.count() <= 0) return "context deadline exceeded";
    thread_local std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return "could not set up the HTTP client";
    CURL* h = handle.get();
    curl_easy_reset(h);  // keeps the connection cache

    std::unique_ptr<curl_slist, CurlDeleter> list;
    auto add = [&list](const std::string& line) {
      if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
        (void)list.release();
        list.reset(grown);
      }
    };
    add("Expect:");  // libcurl would wait for a "100 Continue" before larger bodies
    for (const auto& [name, value] : headers) add(name + ": " + value);

    char errorText[CURL_ERROR_SIZE] = {};
    response.body.clear();
    const std::string methodText(method);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    if (methodText == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (methodText != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
    }
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    if (code == CURLE_OK) return {};
    if (code == CURLE_OPERATION_TIMEDOUT) return "context deadline exceeded";
    return errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
  }
};

}  // namespace

std::unique_ptr<HttpTransport> NewCurlTransport() { return std::make_unique<CurlTransport>(); }

}  // namespace velquor::controlplane
