// The control plane client's token logic against a scripted transport and a clock the
// tests move: paths, bodies, refresh before expiry, the retry after a 401, failures.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "controlplane/client.h"
#include "log/log.h"

namespace velquor::controlplane {
namespace {

using namespace std::chrono_literals;

// One request as the transport saw it. Only two headers are kept; a header that was not sent
// leaves its field empty, so an empty authorization means the call carried no token.
struct Sent {
  std::string method, url, body, authorization, contentType;
};

// Answers each request with the first scripted answer for its path suffix, or a default.
class ScriptedTransport final : public HttpTransport {
 public:
  // A one-shot answer: Send erases it once served. The pathEnd is compared with the end of the
  // whole URL, so "/config" matches whatever host and gateway come before it.
  struct Answer {
    std::string pathEnd;
    int status;
    std::string body;
  };
  base::Result<HttpResponse> Send(std::string_view method, const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body, Deadline) override {
    // Held for the whole call, because the refresher and the two-thread test send from other
    // threads while the test reads through count().
    std::unique_lock lock(mu);
    Sent s{std::string(method), url, body, "", ""};
    for (const auto& [name, value] : headers) {
      if (name == "Authorization") s.authorization = value;
      if (name == "Content-Type") s.contentType = value;
    }
    // Recorded before an answer is chosen, so requests answered with 401 or 400 are counted as
    // well.
    sent.push_back(s);
    // The oldest matching entry wins and entries for other paths stay queued. Two "/config"
    // entries therefore serve the first two such requests, and the third gets the default.
    for (auto it = script.begin(); it != script.end(); ++it) {
      if (url.ends_with(it->pathEnd)) {
        // The response is built before the erase, which destroys the entry that the iterator
        // points to.
        HttpResponse response{it->status, it->body};
        script.erase(it);
        return response;
      }
    }
    if (url.ends_with("/token") || url.ends_with("/refresh")) {
      // Raised before use, so the first default token is at1 and the next at2. Scripted token
      // answers do not advance the number.
      ++issued;
      return HttpResponse{200, R"({"access_token":"at)" + std::to_string(issued) + R"(","refresh_token":"rt","expires_in":3600})"};
    }
    return HttpResponse{200, R"({"ok":true})"};
  }
  // Takes the lock itself, so a test may poll it while another thread is sending.
  std::size_t count(std::string_view pathEnd) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& s : sent) n += s.url.ends_with(pathEnd);
    return n;
  }

  std::mutex mu;
  std::deque<Answer> script;
  std::vector<Sent> sent;
  int issued = 0;
};

// The error text of a GET (empty on success), the body in `body`.
std::string getJSON(ControlPlaneClient& client, Deadline deadline, std::string_view path, std::string& body) {
  auto got = client.GetJSON(deadline, path);
  // On failure body is left as it was and may still hold the text of an earlier call.
  if (!got) return got.error();
  body = *got;
  return {};
}

struct Fixture {
  explicit Fixture(std::string url = "http://cp.test") {
    auto t = std::make_unique<ScriptedTransport>();
    // The raw pointer is taken before t is moved into the client, which then owns the transport;
    // it is valid only as long as the client lives.
    transport = t.get();
    // The secret contains <, & and > so that the login body shows how they are escaped. The clock
    // lambda captures this and reads now as whole seconds.
    client = std::make_unique<ControlPlaneClient>(std::move(url), "gw-7", "client-1", "s3cret<&>", std::move(t),
                                                  [this] { return Clock::time_point(std::chrono::seconds(now.load())); });
  }
  // Deadlines come from the real clock, while token expiry is judged by now; moving now does not
  // use up a call's deadline.
  Deadline soon() const { return Clock::now() + 5s; }
  ScriptedTransport* transport;
  std::atomic<int64_t> now{1000};
  // Declared last and so destroyed first, while the now that its clock reads still exists.
  std::unique_ptr<ControlPlaneClient> client;
};

TEST(ControlPlaneClient, UrlsHaveOneSlashBeforeInternalAndTheLoginBodyIsExact) {
  // No slash, one slash and two slashes at the end must all give the same request URLs.
  for (std::string url : {"http://cp.test", "http://cp.test/", "http://cp.test//"}) {
    Fixture f(url);
    ASSERT_EQ(f.client->Login(f.soon()).error(), "");
    std::string body;
    ASSERT_EQ(getJSON(*f.client, f.soon(), "/internal/v1/gateway/gw-7/config", body), "");
    // Login and GET only: the clock stands still and the token has 3600 s left, so no refresh
    // comes between them.
    ASSERT_EQ(f.transport->sent.size(), 2u);
    EXPECT_EQ(f.transport->sent[0].url, "http://cp.test/internal/v1/gateway/gw-7/token") << url;
    EXPECT_EQ(f.transport->sent[0].method, "POST");
    EXPECT_EQ(f.transport->sent[0].body, R"({"client_id":"client-1","client_secret":"s3cret\u003c\u0026\u003e"})");
    EXPECT_EQ(f.transport->sent[0].contentType, "application/json");
    EXPECT_EQ(f.transport->sent[0].authorization, "");
    EXPECT_EQ(f.transport->sent[1].url, "http://cp.test/internal/v1/gateway/gw-7/config");
    EXPECT_EQ(f.transport->sent[1].authorization, "Bearer at1");
    EXPECT_EQ(body, R"({"ok":true})");
  }
}

TEST(ControlPlaneClient, TokenWithLessThanThirtySecondsLeftIsRefreshedBeforeEveryCall) {
  Fixture f;
  // The odd letter case of the keys and the unknown key x must both be accepted, or this Login
  // would fail.
  f.transport->script.push_back({"/token", 200, R"({"ACCESS_TOKEN":"short","Refresh_Token":"r1","expires_in":20,"x":1})"});
  ASSERT_EQ(f.client->Login(f.soon()).error(), "");
  for (int i = 0; i < 3; ++i) {
    // Each replacement also lives only 20 s, so the next call must refresh again. Without a
    // scripted answer the default would last 3600 s and end the series.
    f.transport->script.push_back({"/refresh", 200, R"({"access_token":"a)" + std::to_string(i) +
                                                        R"(","refresh_token":"r1","expires_in":20})"});
    ASSERT_EQ(f.client->PostJSON(f.soon(), "/internal/v1/metric/gw-7", "{}").error(), "");
  }
  EXPECT_EQ(f.transport->count("/refresh"), 3u);
  // The order sent is token, refresh, metric, refresh, metric and so on, so index 1 is the first
  // refresh and the last entry is the third metric call with a2.
  EXPECT_EQ(f.transport->sent[1].body, R"({"refresh_token":"r1"})");
  EXPECT_EQ(f.transport->sent.back().authorization, "Bearer a2");
  EXPECT_EQ(f.transport->sent.back().contentType, "application/json");
}

TEST(ControlPlaneClient, LongLivedTokenIsRefreshedOnlyNearItsEnd) {
  Fixture f;
  ASSERT_EQ(f.client->Login(f.soon()).error(), "");  // 3600 s
  std::string body;
  // The token was issued at 1000 and ends at 4600. At 4569 it has 31 s left and is kept; at 4571
  // it has 29 s left and is replaced before the call.
  f.now = 1000 + 3569;  // 31 s left
  ASSERT_EQ(getJSON(*f.client, f.soon(), "/x", body), "");
  EXPECT_EQ(f.transport->count("/refresh"), 0u);
  f.now = 1000 + 3571;  // 29 s left
  ASSERT_EQ(getJSON(*f.client, f.soon(), "/x", body), "");
  EXPECT_EQ(f.transport->count("/refresh"), 1u);
}

TEST(ControlPlaneClient, TokenAnswersThatFail) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"empty refresh token", 200, R"({"access_token":"a","refresh_token":"","expires_in":60})",
       "control plane authentication failed: empty token response"},
      {"no tokens", 200, R"({})", "control plane authentication failed: empty token response"},
      {"refused", 403, "no", "control plane authentication failed: status 403"},
      {"created is not success", 201, R"({"access_token":"a","refresh_token":"r","expires_in":60})",
       "control plane authentication failed: status 201"},
      {"expires_in not an integer", 200, R"({"access_token":"a","refresh_token":"r","expires_in":"60"})",
       "decoding token response: expires_in is not an integer"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.transport->script.push_back({"/token", c.status, c.body});
    const std::string err = f.client->Login(f.soon()).error();
    EXPECT_EQ(err, c.error) << c.name;
    // The first four rows must be classed as authentication failures and the decoding error must
    // not.
    EXPECT_EQ(IsAuthenticationFailure(err), err.starts_with("control plane authentication failed")) << c.name;
    // Searching for the part before the special characters finds the secret even if its tail were
    // escaped.
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << c.name;
  }
}

TEST(ControlPlaneClient, RefreshRefusedLogsAWarningAndLogsInAgain) {
  std::vector<std::string> lines;
  std::mutex linesMu;
  // The sink refers to the local lines and linesMu, so the InitLog call at the end of the test
  // must replace it before they go out of scope.
  log::InitLog(log::Level::Debug, log::LogFormat::Json,
               [&](std::string_view line) {
                 std::lock_guard lock(linesMu);
                 lines.emplace_back(line);
               },
               "", "");
  Fixture f;
  ASSERT_EQ(f.client->Login(f.soon()).error(), "");
  // Only the refresh is refused; the login that follows gets the default answer, so Refresh as a
  // whole succeeds and "/token" is counted twice.
  f.transport->script.push_back({"/refresh", 400, "bad refresh token"});
  EXPECT_EQ(f.client->Refresh(f.soon()).error(), "");
  EXPECT_EQ(f.transport->count("/token"), 2u);
  bool warned = false;
  for (const auto& l : lines) {
    // Both texts must stand in the same line, so the warning carries its cause.
    warned = warned || (l.find("\"token refresh failed, logging in again\"") != std::string::npos &&
                        l.find("\"control plane authentication failed: status 400\"") != std::string::npos);
    EXPECT_EQ(l.find("s3cret"), std::string::npos);
    // The quotes matter: a bare rt would also match inside ordinary words such as "start".
    EXPECT_EQ(l.find("\"rt\""), std::string::npos);
  }
  EXPECT_TRUE(warned);
  log::InitLog(log::Level::Disabled, log::LogFormat::Json, [](std::string_view) {}, "", "");
}

TEST(ControlPlaneClient, OneRefreshAfterA401AndTheSecond401IsTheCallersError) {
  Fixture f;
  ASSERT_EQ(f.client->Login(f.soon()).error(), "");
  // The first GET is refused with at1, the refresh yields at2, and the repeated GET finds the
  // script empty and gets the default 200.
  f.transport->script.push_back({"/config", 401, ""});
  std::string body;
  EXPECT_EQ(getJSON(*f.client, f.soon(), "/internal/v1/gateway/gw-7/config", body), "");
  EXPECT_EQ(f.transport->count("/refresh"), 1u);
  EXPECT_EQ(f.transport->sent.back().authorization, "Bearer at2");

  // One answer for the call and one for its retry. The refresh count goes from 1 to 2, not 3,
  // since the second 401 is handed back.
  f.transport->script.push_back({"/config", 401, ""});
  f.transport->script.push_back({"/config", 401, ""});
  EXPECT_EQ(getJSON(*f.client, f.soon(), "/internal/v1/gateway/gw-7/config", body), "invalid status code: 401");
  EXPECT_EQ(f.transport->count("/refresh"), 2u);

  f.transport->script.push_back({"/config", 404, "not here"});
  EXPECT_EQ(getJSON(*f.client, f.soon(), "/internal/v1/gateway/gw-7/config", body), "invalid status code: 404");
}

TEST(ControlPlaneClient, TwoCallsRefusedTogetherCauseOneRefresh) {
  // Both calls are answered 401 with the same token before either refreshes: the first
  // refreshes, the second finds the token already replaced and takes it.
  class Gate final : public HttpTransport {
   public:
    base::Result<HttpResponse> Send(std::string_view method, const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    const std::string& body, Deadline deadline) override {
      if (url.ends_with("/metric/gw-7")) {
        std::string auth;
        for (const auto& [n, v] : headers)
          if (n == "Authorization") auth = v;
        // Only calls with the first token are held; a retry with the new token passes on to inner.
        if (auth == "Bearer at1") {
          std::unique_lock lock(mu);
          ++waiting;
          cv.notify_all();
          // Neither 401 is returned until both calls have arrived with at1, so no refresh can
          // begin early. The count never falls, so both threads are released.
          cv.wait(lock, [this] { return waiting >= 2; });
          return HttpResponse{401, ""};
        }
      }
      return inner.Send(method, url, headers, body, deadline);
    }
    ScriptedTransport inner;
    std::mutex mu;
    std::condition_variable cv;
    int waiting = 0;
  };
  auto gate = std::make_unique<Gate>();
  Gate* g = gate.get();
  ControlPlaneClient client("http://cp.test", "gw-7", "c", "s", std::move(gate));
  ASSERT_EQ(client.Login(Clock::now() + 5s).error(), "");
  std::string a, b;
  std::thread t1([&] { a = client.PostJSON(Clock::now() + 5s, "/internal/v1/metric/gw-7", "{}").error(); });
  std::thread t2([&] { b = client.PostJSON(Clock::now() + 5s, "/internal/v1/metric/gw-7", "{}").error(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "");
  EXPECT_EQ(b, "");
  // A count of 2 would mean that the second call replaced a token that was already new.
  EXPECT_EQ(g->inner.count("/refresh"), 1u);
}

TEST(ControlPlaneClient, RefresherRefreshesOnItsPeriodUntilStopped) {
  Fixture f;
  ASSERT_EQ(f.client->Login(f.soon()).error(), "");
  // The fixture's clock stays at 1000 and tokens last 3600 s, so these refreshes come from the
  // period and not from expiry.
  f.client->StartRefresher(20ms);
  // An upper limit, so a refresher that never runs fails the test instead of hanging it.
  const auto until = Clock::now() + 20s;
  while (f.transport->count("/refresh") < 3 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  f.client->StopRefresher();
  // Read after StopRefresher returns, then compared again five periods later; any refresh in
  // between changes the count.
  const auto refreshes = f.transport->count("/refresh");
  EXPECT_GE(refreshes, 3u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.transport->count("/refresh"), refreshes) << "the refresher went on after it was stopped";
}

TEST(ControlPlaneClient, TransportErrorsNameTheUrlNotTheSecret) {
  class Failing final : public HttpTransport {
   public:
    base::Result<HttpResponse> Send(std::string_view, const std::string&,
                                    const std::vector<std::pair<std::string, std::string>>&, const std::string&,
                                    Deadline) override {
      return base::fail("connection refused");
    }
  };
  ControlPlaneClient client("http://cp.test/", "gw-7", "c", "s3cret", std::make_unique<Failing>());
  // The whole text is compared, which also rules out the secret appearing anywhere in it.
  EXPECT_EQ(client.Login(Clock::now() + 5s).error(), "Post \"http://cp.test/internal/v1/gateway/gw-7/token\": connection refused");
}

TEST(ControlPlaneClient, OnlyHttpAndHttpsUrlsWithAHostAreAccepted) {
  // A port, a base path and an upper-case scheme are all allowed.
  for (const char* good : {"http://cp.test", "https://cp.test:8443/base/", "HTTPS://cp"}) EXPECT_EQ(CheckControlPlaneURL(good).error(), "") << good;
  // In turn: another scheme, no scheme, no host, a file URL and the empty string, which the
  // message shows as a pair of quotes.
  for (const char* bad : {"ftp://cp.test", "cp.test", "http://", "file:///etc/passwd", ""})
    EXPECT_EQ(CheckControlPlaneURL(bad).error(),
              "control plane URL \"" + std::string(bad) + "\" is not an http:// or https:// URL with a host")
        << bad;
}

}  // namespace
}  // namespace velquor::controlplane
