// libcurl behind the control plane client: one handle per calling thread, so that its
// connection to the control plane is reused from one request to the next.

#include "controlplane/client.h"
#include "http/http_client.h"

namespace velquor::controlplane {
namespace {

class CurlTransport final : public HttpTransport {
 public:
  base::Result<HttpResponse> Send(std::string_view method, const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body, Deadline deadline) override {
    http::OutgoingRequest request;
    request.method = method;
    request.url = url;
    for (const auto& [name, value] : headers) request.headerLines.push_back(name + ": " + value);
    if (method != "GET") request.body = &body;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    request.timeoutText = "context deadline exceeded";
    request.reuseConnection = true;
    auto answer = http::send(request);
    if (!answer) return base::fail(answer.error());
    return HttpResponse{static_cast<int>(answer->status), std::move(answer->body)};
  }
};

}  // namespace

std::unique_ptr<HttpTransport> NewCurlTransport() { return std::make_unique<CurlTransport>(); }

}  // namespace velquor::controlplane
