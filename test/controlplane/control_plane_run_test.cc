// A gateway attached to a control plane, end to end in the process: Run logs in, downloads
// its configuration, serves it and ships its access log to a control plane played by a
// small HTTP server of this test, which records every request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "process/gateway_run.h"
#include "testing/loopback_client.h"

namespace velquor::process {
namespace {

using namespace std::chrono_literals;

// Runs the gateway's process::Run in this process against small loopback HTTP servers and checks
// what both sides saw. An acceptor thread gives each connection its own thread, which parses a
// request, asks the test's callback for an Answer, stores the request under a mutex and then
// replies. The fixture blocks the stop signals before other threads start and hands out arguments
// with fresh ports. It can also run the gateway on a second thread until SIGTERM ends it. Tests of
// a failing start call Run directly, because it returns by itself; the others call start, send
// requests and then stop. Recorded requests are compared with the expected paths, bodies and
// tokens.
struct Recorded {
  std::string method, path, authorization, body;
};

// The defaults give an empty 200. With hang set, status and body are ignored: the request is still
// recorded, but nothing is sent back.
struct Answer {
  int status = 200;
  std::string body;
  bool hang = false;  // never answer
};

// HTTP/1.1 with keep-alive and Content-Length bodies; one thread per connection.
class TinyServer {
 public:
  explicit TinyServer(std::function<Answer(const Recorded&)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // Binding to port 0 lets the kernel choose, so the real number has to be read back before
    // port() and url() can be used.
    port_ = ntohs(addr.sin_port);
    // Started last, in the constructor body, when the socket is listening and every member,
    // including those declared after acceptor_, is already constructed.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters. Shutting the listener down wakes the blocked accept, and joining the
  // acceptor means conns_ and threads_ can no longer grow, so they are read here without the lock.
  // Connections are shut down first to end their blocking recv, and closed only after the joins,
  // so no thread still uses a descriptor whose number could be handed out again.
  ~TinyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);  // each connection thread ends at once
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Recorded> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until a request whose path ends with `end` has come; returns it.
  std::optional<Recorded> waitFor(std::string_view end, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    std::optional<Recorded> found;
    // The predicate runs before the first wait, so a request that came earlier counts too. The
    // loop has no break, so with several matches the latest one is returned; after the time limit
    // the result is empty.
    cv_.wait_for(lock, limit, [&] {
      for (const auto& r : requests_)
        if (r.path.ends_with(end)) found = r;
      return found.has_value();
    });
    return found;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    // Bytes received beyond the current request stay in buf and begin the next one on the same
    // connection.
    std::string buf;
    char chunk[8192];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      Recorded r;
      std::string head = buf.substr(0, end);
      std::size_t length = 0;
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters
      // and the path the 2 from index 4, "/a".
      auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      r.method = head.substr(0, sp1);
      r.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = head.find("\r\n");
      // pos stands on the CRLF before each header line. The head was cut before its blank line, so
      // the last header has no CRLF after it: next is npos, the line runs to the end of the head,
      // and the loop stops.
      while (pos != std::string::npos && pos < head.size()) {
        std::size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        // Skips the colon and the one space expected after it.
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
        // Header names are case-insensitive in HTTP, so they are lowered before the comparison.
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "content-length") length = std::stoul(value);
        if (name == "authorization") r.authorization = value;
        pos = next;
      }
      buf.erase(0, end + 4);
      // Part of the body may already have come with the head, so only the rest is read. Without a
      // Content-Length the length stays 0 and the body is empty.
      while (buf.size() < length) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      r.body = buf.substr(0, length);
      buf.erase(0, length);
      // Called without the lock, on this connection's thread, so callbacks for different
      // connections may run at the same time.
      Answer a = answer_(r);
      {
        // Recorded before the reply goes out: once a client has its answer, requests() already
        // holds the request. Hanging requests are recorded as well, which lets waitFor see them.
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      cv_.notify_all();
      if (a.hang) {
        // Discards input until the peer closes or the destructor shuts the connection down.
        while (::recv(c, chunk, sizeof chunk, 0) > 0) {
        }
        return;
      }
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  std::function<Answer(const Recorded&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Guards requests_, and conns_ and threads_ while the acceptor is adding to them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

// Lets the kernel pick a port, then closes the socket so that the gateway can bind the number
// itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// GET over a fresh connection; the status code, or 0 when nothing came back.
int httpGet(int port, const std::string& path, std::string* body = nullptr) {
  const int fd = test_support::ConnectLoopback(port);
  if (fd < 0) return 0;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char chunk[8192];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  // "HTTP/1.1 200" is 12 characters, with the code at index 9; anything shorter holds no complete
  // status.
  if (out.size() < 12) return 0;
  if (body) *body = out.substr(out.find("\r\n\r\n") + 4);
  return std::stoi(out.substr(9, 3));
}

constexpr const char* kTokens = R"({"access_token":"access-1","refresh_token":"refresh-1","expires_in":3600})";

class ControlPlaneRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Run takes SIGTERM with sigwait; every other thread of the test keeps it blocked.
    sigset_t signals;
    // Threads inherit the mask of the thread that creates them, so blocking here covers the
    // servers and the gateway started later. A blocked SIGTERM stays pending until sigwait takes
    // it, instead of killing the test process.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }
  GatewayCmdArgs args(const TinyServer& cp) {
    GatewayCmdArgs a;
    a.GatewayHost = "127.0.0.1";
    a.GatewayPort = std::to_string(freePort());
    a.SupportPort = std::to_string(freePort());
    // The extra slashes must not reach the request path: the tests expect exactly one before
    // "internal".
    a.ControlPlaneURL = cp.url() + "//";
    a.GatewayID = "gw-42";
    a.GatewayClientID = "client-a";
    a.GatewayClientSecret = "top-secret";
    a.AccessLogSinks = {"none"};
    a.LogLevel = "error";
    a.Workers = 1;
    return a;
  }
  // Runs the gateway on a thread of its own until stop().
  void start(const GatewayCmdArgs& a) {
    // The arguments are captured by value, so the gateway thread does not depend on the caller's
    // object.
    result_ = std::async(std::launch::async, [a] { return process::Run(a); });
    const int port = std::stoi(a.GatewayPort);
    // Any status from the gateway counts as up, even an error. The loop also ends when Run has
    // already returned, and otherwise gives up after 200 tries, with 10 s of sleeping in total.
    for (int i = 0; i < 200 && result_.wait_for(0ms) != std::future_status::ready; ++i) {
      std::string ignored;
      if (httpGet(port, "/probe", &ignored) != 0) return;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string stop() {
    ::kill(::getpid(), SIGTERM);
    // Blocks until Run returns. A future yields its result once, so each start allows one stop; an
    // empty string means a normal end.
    return result_.get().error();
  }
  std::future<base::Status> result_;
};

// The raw string is split inside the URL to insert the port. The single route "r" sends paths
// under /r to the server "up".
std::string configFor(int upstreamPort) {
  return R"({"ApiVersion":"v1Beta","ServerConfigs":{"up":{"URL":"http://127.0.0.1:)" + std::to_string(upstreamPort) +
         R"("}},"ServerRoutes":{"r":{"TargetServer":"up","PathPattern":"/r"}}})";
}

TEST_F(ControlPlaneRun, StartsWithoutAConfigFileAndShipsItsAccessLog) {
  TinyServer upstream([](const Recorded&) { return Answer{200, "from upstream"}; });
  // Captures upstream by reference, so upstream is declared first and outlives this server.
  TinyServer cp([&](const Recorded& r) {
    if (r.path.ends_with("/token")) return Answer{200, kTokens};
    if (r.path.ends_with("/config")) return Answer{200, configFor(upstream.port())};
    return Answer{200, "{}"};
  });
  auto a = args(cp);
  a.AccessLogSinks = {"controlplane"};
  start(a);
  std::string body;
  EXPECT_EQ(httpGet(std::stoi(a.GatewayPort), "/r/hello", &body), 200);
  EXPECT_EQ(body, "from upstream");
  EXPECT_EQ(stop(), "");  // the access log is drained on the way out

  // Read only after stop, so that batches sent during shutdown are included.
  auto seen = cp.requests();
  // At least the login, the configuration download and one batch of events.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/internal/v1/gateway/gw-42/token");
  EXPECT_EQ(seen[0].body, R"({"client_id":"client-a","client_secret":"top-secret"})");
  // The login carries its credentials in the body; the bearer token exists only from its answer
  // on.
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/internal/v1/gateway/gw-42/config");
  EXPECT_EQ(seen[1].authorization, "Bearer access-1");
  // Batches hold the start-up probes as well; the request above is in one of them.
  nlohmann::ordered_json event;
  for (const auto& r : seen) {
    if (r.path != "/internal/v1/metric/gw-42") continue;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.authorization, "Bearer access-1");
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object,
    // so the assertion below fails and prints the body.
    auto doc = nlohmann::ordered_json::parse(r.body, nullptr, false);
    ASSERT_TRUE(doc.is_object() && doc.size() == 1 && doc["batch"].is_array()) << r.body;
    for (const auto& e : doc["batch"])
      if (e.value("request_path", "") == "/r/hello") event = e;
  }
  ASSERT_TRUE(event.is_object()) << "the request's event never reached the control plane";
  // One event, every key of an access-log record in its order; the values that do not
  // change from run to run written out.
  std::vector<std::string> keys;
  // ordered_json keeps keys in the order they were parsed, which makes the comparison below a
  // check of the order on the wire.
  for (const auto& [key, value] : event.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"stream", "ts", "request_path", "request_method", "response_status",
                                            "error_reason", "caller_ip", "caller_id", "request_id",
                                            "velquor_request_id", "auth_method", "request_size_bytes",
                                            "response_size_bytes", "upstream_service", "upstream_latency_ms",
                                            "latency_ms", "user_agent", "path_pattern", "route_matched",
                                            "gateway_version", "upstream_endpoint"}));
  EXPECT_EQ(event["stream"], "access");
  EXPECT_EQ(event["request_path"], "/r/hello");
  EXPECT_EQ(event["request_method"], "GET");
  EXPECT_EQ(event["response_status"], 200);
  EXPECT_EQ(event["caller_ip"], "127.0.0.1");
  EXPECT_EQ(event["upstream_service"], "up");
  EXPECT_TRUE(event["upstream_endpoint"].get<std::string>().starts_with("127.0.0.1:")) << event;
  EXPECT_EQ(event["route_matched"], "r");
  EXPECT_EQ(event["path_pattern"], "/r");
}

TEST_F(ControlPlaneRun, StartUpFailuresCarryTheControlPlanesAnswer) {
  struct Case {
    const char* name;
    Answer token, config;
    std::string error;
  };
  // Valid apart from the request counts 0 and -1. The expected error names both rules, a before b,
  // joined by a newline, so loading must not stop at the first.
  const std::string twoBadRules =
      R"({"ApiVersion":"v1Beta","Rules":{"UsageControlRules":{"a":{"LimitType":"RateLimit","RequestCount":0},)"
      R"("b":{"LimitType":"RateLimit","RequestCount":-1}}},"ServerConfigs":{"up":{"URL":"http://127.0.0.1:1"}},)"
      R"("ServerRoutes":{"r":{"TargetServer":"up","PathPattern":"/r"}}})";
  const Case cases[] = {
      {"config not found", {200, kTokens}, {404, "no"}, "error loading config from the control plane: invalid status code: 404"},
      {"login refused", {401, "no"}, {200, "{}"},
       "error authenticating with the control plane: control plane authentication failed: status 401"},
      {"config with two invalid rules", {200, kTokens}, {200, twoBadRules},
       "error loading config from the control plane: invalid request count on usage control rule, it must be greater "
       "than zero: rule name: a\ninvalid request count on usage control rule, it must be greater than zero: rule name: b"},
  };
  for (const auto& c : cases) {
    // A new server for each case; every path other than the login gets the case's config answer.
    TinyServer cp([&](const Recorded& r) { return r.path.ends_with("/token") ? c.token : c.config; });
    EXPECT_EQ(process::Run(args(cp)).error(), c.error) << c.name;
  }
}

TEST_F(ControlPlaneRun, SilentControlPlaneFailsTheStartWithinTheLoginLimit) {
  TinyServer cp([](const Recorded&) { return Answer{200, "", true}; });
  const auto start = std::chrono::steady_clock::now();
  const std::string err = process::Run(args(cp)).error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Only the start of the message is fixed; the cause after the URL is left open.
  EXPECT_TRUE(err.starts_with("error authenticating with the control plane: Post \"" + cp.url() +
                              "/internal/v1/gateway/gw-42/token\": "))
      << err;
  // The client secret travels in the login body and must not show up in the error text.
  EXPECT_EQ(err.find("top-secret"), std::string::npos);
}

TEST_F(ControlPlaneRun, HangingControlPlaneDoesNotSlowRequests) {
  TinyServer upstream([](const Recorded&) { return Answer{200, "ok"}; });
  TinyServer cp([&](const Recorded& r) {
    if (r.path.ends_with("/token")) return Answer{200, kTokens};
    if (r.path.ends_with("/config")) return Answer{200, configFor(upstream.port())};
    return Answer{200, "", true};  // access-log posts never get an answer
  });
  auto a = args(cp);
  a.AccessLogSinks = {"controlplane"};
  start(a);
  ASSERT_TRUE(cp.waitFor("/config"));
  int ok = 0;
  // Each comparison adds 1 or 0, so ok reaches 200 only if every request, on a connection of its
  // own, succeeded.
  for (int i = 0; i < 200; ++i) ok += httpGet(std::stoi(a.GatewayPort), "/r/x") == 200;
  EXPECT_EQ(ok, 200);
  EXPECT_TRUE(cp.waitFor("/internal/v1/metric/gw-42")) << "the sink never tried to post";
  // Shutdown has to finish without an error even though no post was ever answered.
  EXPECT_EQ(stop(), "");
}

}  // namespace
}  // namespace velquor::process
