// A request that pauses while the shared usage store decides: what it asks, how the answer
// (or the lack of one) ends it, and that a request whose client left is forgotten by the
// store. The store and the exchange are fakes driven step by step.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "config/decode_yaml.h"
#include "config/parser.h"
#include "engine/engine.h"
#include "pipeline/gate_holder.h"
#include "pipeline/request_flow.h"
#include "testing/fake_exchange.h"
#include "testing/fake_usage_store.h"

namespace velquor::pipeline {
namespace {

using test_support::FakeExchange;
using test_support::FakeUsageStore;

constexpr char kSecret[] = "a-shared-secret-of-thirty-two-by";
constexpr char kCallerIP[] = "203.0.113.7";

// Routes with a rate limit and a quota (asked in that order, shorter window first): one
// limited by caller IP and API key, one by caller IP before authentication and by the
// token's subject after it.
constexpr char kConfig[] = R"(ApiVersion: v1Beta
Rules:
  UsageControlRules:
    q5: {RequestCount: 5}
    perMinute: {RequestCount: 100, WindowTime: 1m}
    reported: {RequestCount: 60, WindowTime: 1m, Burst: 2, ReportHeaders: true}
  ClientIDRules:
    by-key: {Modes: [IP, HeaderXApiKey]}
AuthMethods:
  hs: {Mode: Bearer, SigningMethod: HS256, KeyRef: 'env:VELQUOR_FLOW_TEST_HMAC', IdClaimName: sub, RefuseOnMissing: true}
ServerConfigs: {s: {URL: 'http://127.0.0.1:1'}}
ServerRoutes:
  open: {TargetServer: s, PathPattern: /open, ClientIDRule: by-key, UsageControlRules: [q5, perMinute]}
  authed: {TargetServer: s, PathPattern: /authed, AuthMethod: hs, UsageControlRules: [q5, perMinute]}
  reporting: {TargetServer: s, PathPattern: /reporting, UsageControlRules: [reported, q5]}
)";

std::string base64url(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string hs256Token(std::string_view claims) {
  const std::string signingInput = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), kSecret, sizeof kSecret - 1, reinterpret_cast<const unsigned char*>(signingInput.data()),
       signingInput.size(), mac, &size);
  return signingInput + "." + base64url(std::string_view(reinterpret_cast<char*>(mac), size));
}

// What metrics are told of each finished request.
class OutcomeLog final : public OutcomeRecorder {
 public:
  struct Entry {
    int code;
    std::string source;
    std::string reason;
  };
  void Record(const RequestOutcome& o) override {
    entries.push_back({o.Code, std::string(o.Source), std::string(o.Reason)});
  }
  base::Status LoadRoutes(const config::GlobalSetup&, std::shared_ptr<const RecorderGeneration>&,
                          std::function<void()>&) override {
    return {};
  }
  void InFlight(const RecorderGeneration*, const config::ServerSetup*, int delta) override { inFlight += delta; }
  void IncConfigReload(std::string_view) override {}
  void SetLastReloadOutcome(bool) override {}

  std::vector<Entry> entries;
  int inFlight = 0;
};

// One step of the store for one paused stage: the index of the refusing query, -1 when
// all allowed, or one of these failures.
constexpr int kUnreached = -2;  // the store answered that it could not decide
constexpr int kAskThrows = -3;  // asking the store failed on the spot

class SharedStoreFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELQUOR_FLOW_TEST_HMAC", kSecret, 1);
    failOpenBefore_ = usage::SharedStoreFailOpen();
    usage::SetSharedUsageStore(&store);
    SetRecorder(&outcomes);
    config::GlobalSetup doc;
    auto decoded = config::DecodeYamlStrict(kConfig, doc);
    ASSERT_TRUE(decoded) << decoded.error().message;
    auto parsed = config::GatewayConfigParser::Parse(std::move(doc), {}, {}, false);
    for (const auto& e : parsed.errors) ADD_FAILURE() << e.message;
    gate = Gate::newGate(1, false);
    ASSERT_EQ(gate->LoadConfig(std::make_shared<const config::GlobalSetup>(std::move(*parsed.document)),
                               engine::transportFactory()).error(),
              "");
    ASSERT_EQ(gate->sharedStore(), &store);
  }
  void TearDown() override {
    exchanges.clear();  // ends what is still paused or forwarded while the fakes live
    gate.reset();
    SetRecorder(nullptr);
    usage::SetSharedUsageStore(nullptr);
    usage::SetSharedStoreFailOpen(failOpenBefore_);
    ::unsetenv("VELQUOR_FLOW_TEST_HMAC");
  }

  // A request from kCallerIP with an API key, and a valid token on /authed.
  FakeExchange& start(const std::string& path) {
    auto& ex = *exchanges.emplace_back(std::make_unique<FakeExchange>());
    auto& r = ex.request();
    r.method = "GET";
    r.path = path;
    r.host = "gw.example";
    r.remoteAddr = std::string(kCallerIP) + ":5000";
    r.header.add("X-Api-Key", "key-1");
    r.header.add("Authorization", "Bearer " + hs256Token(R"({"sub":"user-1"})"));
    GetGatewayService().ProxyHandler(ex, GateRef(gate));
    return ex;
  }

  // Starts a request on `path` and answers each stage it pauses in with its step in turn,
  // running the resumes as the engine would. A forward it reaches is left running.
  FakeExchange& startAndPlay(const std::string& path, const std::vector<int>& steps) {
    store.failingAsks.clear();
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (steps[i] == kAskThrows) store.failingAsks.insert(store.asked.size() + i);
    auto& ex = start(path);
    ex.runResumes();  // a stage whose ask failed is woken at once
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i] == kAskThrows) continue;  // resumed by the loop that asked
      EXPECT_TRUE(ex.paused()) << "stage " << i << " never paused";
      std::vector<usage::SharedState> states(store.asked.back().size(), usage::SharedState{1});
      if (steps[i] >= 0) states.resize(static_cast<std::size_t>(steps[i]) + 1);
      EXPECT_TRUE(store.answer(steps[i] != kUnreached, steps[i] == kUnreached ? -1 : steps[i], states));
      ex.runResumes();
    }
    EXPECT_FALSE(ex.paused()) << "paused again after the last step";
    return ex;
  }

  FakeUsageStore store;
  OutcomeLog outcomes;
  std::shared_ptr<Gate> gate;
  std::vector<std::unique_ptr<FakeExchange>> exchanges;

 private:
  bool failOpenBefore_ = false;
};

TEST_F(SharedStoreFlow, AsksEveryLimiterForEachCallerKeyInOrder) {
  using Q = std::vector<std::pair<std::string, bool>>;  // key, quota
  auto keysOf = [](const std::vector<FakeUsageStore::Query>& batch) {
    Q out;
    for (const auto& q : batch) out.emplace_back(q.key, q.quota);
    return out;
  };
  startAndPlay("/open", {-1}).endForward(true);
  ASSERT_EQ(store.asked.size(), 1u) << "the IP and the API key go in one round trip";
  EXPECT_EQ(keysOf(store.asked[0]), (Q{{kCallerIP, false}, {kCallerIP, true}, {"key-1", false}, {"key-1", true}}));
  EXPECT_TRUE(store.asked[0][0].scope.ends_with(":perMinute")) << store.asked[0][0].scope;
  EXPECT_TRUE(store.asked[0][1].scope.ends_with(":q5")) << store.asked[0][1].scope;

  store.asked.clear();
  startAndPlay("/authed", {-1, -1}).endForward(true);
  ASSERT_EQ(store.asked.size(), 2u) << "the caller IP before authentication, the subject after it";
  EXPECT_EQ(keysOf(store.asked[0]), (Q{{kCallerIP, false}, {kCallerIP, true}}));
  EXPECT_EQ(keysOf(store.asked[1]), (Q{{"user-1", false}, {"user-1", true}}));
  EXPECT_EQ(store.asked[1][0].scope, store.asked[0][0].scope) << "the same limiters, another key";
}

struct Case {
  const char* path;
  std::vector<int> steps;
  bool failOpen;
  int wantCode;
  const char* wantReason;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.path << " steps";
  for (int s : c.steps) *os << " " << s;
  *os << (c.failOpen ? " fail-open" : " fail-closed");
}

class SharedStoreFlowCases : public SharedStoreFlow, public ::testing::WithParamInterface<Case> {};

// Forwarded requests end with the upstream's 200; refusals carry their own body.
TEST_P(SharedStoreFlowCases, EndsAsTheStoreDecided) {
  const Case& c = GetParam();
  usage::SetSharedStoreFailOpen(c.failOpen);
  auto& ex = startAndPlay(c.path, c.steps);
  EXPECT_EQ(store.asked.size(), c.steps.size()) << "the store was asked once per paused stage";
  if (ex.forwarding()) ex.endForward(true);
  ASSERT_EQ(outcomes.entries.size(), 1u) << "the request ended exactly once";
  const auto& o = outcomes.entries[0];
  EXPECT_EQ(o.code, c.wantCode);
  EXPECT_EQ(o.reason, c.wantReason);
  EXPECT_EQ(outcomes.inFlight, 0);
  const bool forwarded = c.wantCode == 200;
  EXPECT_EQ(ex.forwards, forwarded ? 1 : 0);
  if (forwarded) {
    EXPECT_EQ(o.source, "upstream");
    EXPECT_EQ(ex.writer_.codes, std::vector<int>{});
  } else {
    EXPECT_EQ(o.source, "gateway");
    EXPECT_EQ(ex.writer_.codes, std::vector<int>{c.wantCode});
    EXPECT_EQ(ex.writer_.body, c.wantCode == 429 ? "Too many requests" : "USAGE STORE UNAVAILABLE");
  }
  EXPECT_TRUE(store.forgotten.empty()) << "nothing to forget once decided";
}

// /open asks [IP rate, IP quota, key rate, key quota]; /authed asks [IP rate, IP quota],
// then [subject rate, subject quota].
INSTANTIATE_TEST_SUITE_P(RefusedAt, SharedStoreFlowCases,
                         ::testing::Values(Case{"/open", {-1}, false, 200, "none"},
                                           Case{"/open", {0}, false, 429, "rate_limited"},
                                           Case{"/open", {1}, false, 429, "quota_exceeded"},
                                           Case{"/open", {2}, false, 429, "rate_limited"},
                                           Case{"/open", {3}, false, 429, "quota_exceeded"},
                                           Case{"/authed", {1}, false, 429, "quota_exceeded"},
                                           Case{"/authed", {-1, 0}, false, 429, "rate_limited"},
                                           Case{"/authed", {-1, 1}, false, 429, "quota_exceeded"},
                                           Case{"/authed", {-1, -1}, false, 200, "none"}));

INSTANTIATE_TEST_SUITE_P(
    Undecided, SharedStoreFlowCases,
    ::testing::Values(Case{"/open", {kUnreached}, false, 503, "usage_store_unavailable"},
                      Case{"/open", {kUnreached}, true, 200, "none"},
                      Case{"/open", {kAskThrows}, false, 503, "usage_store_unavailable"},
                      Case{"/open", {kAskThrows}, true, 200, "none"},
                      // Allowed without the store before authentication: still asked after it.
                      Case{"/authed", {kUnreached, -1}, true, 200, "none"},
                      Case{"/authed", {kUnreached, 0}, true, 429, "rate_limited"},
                      Case{"/authed", {kUnreached}, false, 503, "usage_store_unavailable"},
                      Case{"/authed", {-1, kUnreached}, false, 503, "usage_store_unavailable"},
                      Case{"/authed", {-1, kAskThrows}, true, 200, "none"}));

// The store's state for each query ([reported rate, q5 quota] for the caller IP on
// /reporting; T = 1 s, τ = 2 s) gives the answer's Retry-After and rate-limit fields.
TEST_F(SharedStoreFlow, AnswerTellsTheLimitsFromTheStoresState) {
  struct Answer {
    int refusedAt;
    std::vector<int64_t> states;  // µs ahead (rate), count (quota)
    int wantCode;
    std::string_view retryAfter;
    std::string_view policy;
    std::string_view rateLimit;
  };
  const Answer cases[] = {
      // Allowed: the rate limit has 1 left, the quota 2: the rate limit is reported.
      {-1, {2'000'000, 3}, 200, "", "\"reported\";q=60;w=60", "\"reported\";r=1;t=2"},
      // Now the quota has fewer left; it has no reset to give.
      {-1, {1'000'000, 4}, 200, "", "\"q5\";q=5", "\"q5\";r=1"},
      // The rate limit refuses 1.5 s before the request would pass.
      {0, {3'500'000}, 429, "2", "\"reported\";q=60;w=60", "\"reported\";r=0;t=2"},
      // The quota refuses: never again, so no Retry-After.
      {1, {1'000'000, 5}, 429, "", "\"q5\";q=5", "\"q5\";r=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("refused at " + std::to_string(c.refusedAt) + ", state " + std::to_string(c.states[0]));
    auto& ex = start("/reporting");
    ASSERT_TRUE(ex.paused());
    std::vector<usage::SharedState> states;
    for (int64_t v : c.states) states.push_back({v});
    ASSERT_TRUE(store.answer(true, c.refusedAt, states));
    ex.runResumes();
    if (c.wantCode == 200) {
      ASSERT_NE(ex.upstreamWriter, nullptr);
      ex.upstreamWriter->writeHeader(200);  // the upstream's answer
      ex.endForward(true);
    }
    ASSERT_EQ(ex.writer_.codes, std::vector<int>{c.wantCode});
    const auto& headers = ex.writer_.headers;
    EXPECT_EQ(headers.get("Retry-After"), c.retryAfter);
    EXPECT_EQ(headers.get("RateLimit-Policy"), c.policy);
    EXPECT_EQ(headers.get("RateLimit"), c.rateLimit);
  }
  // A route whose rules do not ask for the fields still says when to retry (perMinute:
  // T = 600 ms, τ = 3 s, refused 1 s before the request would pass).
  auto& ex = start("/open");
  ASSERT_TRUE(store.answer(true, 0, {usage::SharedState{4'000'000}}));
  ex.runResumes();
  EXPECT_EQ(ex.writer_.codes, std::vector<int>{429});
  EXPECT_EQ(ex.writer_.headers.get("Retry-After"), "1");
  EXPECT_FALSE(ex.writer_.headers.has("RateLimit"));
  EXPECT_FALSE(ex.writer_.headers.has("RateLimit-Policy"));
}

TEST_F(SharedStoreFlow, ClientGoneWhilePausedIsForgottenOnce) {
  struct Leave {
    const char* path;
    std::vector<int> stepsBefore;  // answered and resumed before the pause the client leaves
    bool answeredNotResumed;       // the answer arrived, the resume had not run yet
  };
  const Leave cases[] = {
      {"/open", {}, false},
      {"/authed", {}, false},
      {"/authed", {-1}, false},
      {"/open", {}, true},
      {"/authed", {-1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " after " + std::to_string(c.stepsBefore.size()) + " stages" +
                 (c.answeredNotResumed ? ", answered" : ""));
    store.asked.clear();
    store.forgotten.clear();
    outcomes.entries.clear();
    auto& ex = start(c.path);
    for (int step : c.stepsBefore) {
      ASSERT_TRUE(store.answer(true, step, {}));
      ex.runResumes();
    }
    ASSERT_TRUE(ex.paused());
    usage::SharedDecision* waiting = store.pending;
    ASSERT_NE(waiting, nullptr);
    if (c.answeredNotResumed) {
      ASSERT_TRUE(store.answer(true, 0, {}));  // a refusal that will never be written
    }

    ex.tearDown();
    ASSERT_EQ(store.forgotten.size(), 1u);
    EXPECT_EQ(store.forgotten[0], waiting);
    EXPECT_EQ(store.pending, nullptr);
    ASSERT_EQ(outcomes.entries.size(), 1u);
    EXPECT_EQ(outcomes.entries[0].reason, "client_canceled");
    EXPECT_EQ(outcomes.entries[0].code, 502) << "recorded as a client gone during a forward";
    EXPECT_EQ(ex.forwards, 0);
    EXPECT_TRUE(ex.writer_.codes.empty()) << "nothing is written to a client that left";
  }
}

}  // namespace
}  // namespace velquor::pipeline
