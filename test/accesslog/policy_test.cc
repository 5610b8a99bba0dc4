/*
 * Checks which events an AccessLogPolicy keeps and which level's policy ServerEventsManager
 * applies to an event. The policy tests build a rule, turn it into a policy with FromRule and call
 * keep on a made-up event, counting how often a sampling draw is asked for. The manager tests load
 * one shared configuration, install a recording forwarder and pass pooled events to RegistryEvent.
 * The forwarder is shared state, so it has to be in place before RegistryEvent runs, and it holds
 * what it received until it is destroyed.
 */
#include "accesslog/policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velquor::accesslog {
namespace {

RequestEvent event(std::string method, std::string path, int64_t status = 200, double latencyMs = 0) {
  RequestEvent e;
  e.RequestMethod = std::move(method);
  e.RequestPath = std::move(path);
  e.ResponseStatus = status;
  e.LatencyMs = latencyMs;
  return e;
}

// Keeps with a draw that must not be consumed: these rules do not sample.
bool keepNoDraw(const AccessLogPolicy& p, const RequestEvent& e) {
  int draws = 0;
  // Zero is the smallest possible draw, so sampling at a positive rate would still keep the event.
  // The counter, not the result, is what exposes a draw that was taken by mistake.
  bool kept = p.keep(e, [&] {
    ++draws;
    return uint64_t{0};
  });
  EXPECT_EQ(draws, 0);
  return kept;
}

TEST(AccessLogPolicy, KeepFiltersByEnabledMethodAndExcludedPath) {
  config::AccessLogRule disabled;
  disabled.Enabled = false;
  // GET is listed on purpose: the method filter would let the event through, so the drop can come
  // from Enabled alone.
  disabled.Methods = {"GET"};
  config::AccessLogRule methods;
  // The odd casing is the point. "get" has to match a GET request and "Post" a "post" request, so
  // case must be ignored in the rule as well as in the event.
  methods.Methods = {"get", "Post"};
  config::AccessLogRule slashPattern;
  // With its trailing slash the pattern covers "/api/" and "/api/x" but not "/api".
  slashPattern.ExcludePathPatterns = {"/api/"};
  config::AccessLogRule barePatterns;
  // A pattern without a trailing slash matches whole segments: "/health" excludes itself and
  // "/health/live" but not "/healthz", which a bare prefix comparison would wrongly exclude.
  barePatterns.ExcludePathPatterns = {"/static", "/health"};

  struct Case {
    const char* name;
    // Some cases bind this to a temporary AccessLogRule{}. Brace initialization of an aggregate
    // extends the temporary's life to that of the array; giving Case a constructor would leave the
    // reference dangling.
    const config::AccessLogRule& rule;
    const char* method;
    const char* path;
    bool kept;
  };
  const Case cases[] = {
      {"disabled drops a matching method", disabled, "GET", "/x", false},
      {"enabled absent means on", config::AccessLogRule{}, "DELETE", "/x", true},
      {"lower-case entry keeps GET", methods, "GET", "/x", true},
      {"mixed-case entry, lower-case method", methods, "post", "/x", true},
      {"method not listed", methods, "PUT", "/x", false},
      {"method prefix is not a match", methods, "GETX", "/x", false},
      {"slash pattern: below it", slashPattern, "GET", "/api/x", false},
      {"slash pattern: itself", slashPattern, "GET", "/api/", false},
      {"slash pattern: without slash", slashPattern, "GET", "/api", true},
      {"bare pattern: itself", barePatterns, "GET", "/health", false},
      {"bare pattern: below it", barePatterns, "GET", "/health/live", false},
      {"bare pattern: longer segment", barePatterns, "GET", "/healthz", true},
      {"first pattern of several", barePatterns, "GET", "/static/app.js", false},
      {"unrelated path", barePatterns, "GET", "/api/health", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keepNoDraw(AccessLogPolicy::FromRule(c.rule), event(c.method, c.path)), c.kept);
  }
}

TEST(AccessLogPolicy, KeepConditionsAreAlternatives) {
  config::AccessLogRule statusOr404;  // MinStatus 500 or exactly 404
  statusOr404.MinStatus = 500;
  statusOr404.StatusCodes = {404};
  config::AccessLogRule slow;
  // The threshold is inclusive: 250.0 is kept and 249.9 is not. MinStatus stays unset here, and
  // the 599 case shows that an unset condition counts as not met rather than as a floor of zero.
  slow.MinLatencyMs = 250;
  config::AccessLogRule only;
  only.StatusCodes = {201, 429};
  config::AccessLogRule all;
  // Each kept case for this rule meets a single condition: 401 is listed, 200 takes 1000 ms, 502
  // reaches MinStatus. 404 at 999.9 ms misses all three and is dropped.
  all.MinStatus = 500;
  all.MinLatencyMs = 1000;
  all.StatusCodes = {401};

  struct Case {
    const char* name;
    const config::AccessLogRule& rule;
    int64_t status;
    double latencyMs;
    bool kept;
  };
  const Case cases[] = {
      {"listed status", statusOr404, 404, 0, true},
      {"at MinStatus", statusOr404, 500, 0, true},
      {"above MinStatus", statusOr404, 503, 0, true},
      {"neither, success", statusOr404, 200, 9999, false},
      {"neither, client error", statusOr404, 401, 0, false},
      {"latency at threshold", slow, 200, 250.0, true},
      {"latency just under", slow, 200, 249.9, false},
      {"unset MinStatus never holds", slow, 599, 0, false},
      {"only listed statuses", only, 429, 0, true},
      {"status not listed", only, 500, 5000, false},
      {"all three: status", all, 401, 0, true},
      {"all three: latency", all, 200, 1000, true},
      {"all three: MinStatus", all, 502, 0, true},
      {"all three: none", all, 404, 999.9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keepNoDraw(AccessLogPolicy::FromRule(c.rule), event("GET", "/x", c.status, c.latencyMs)), c.kept);
  }
}

TEST(AccessLogPolicy, SamplingComparesRateWithA53BitDraw) {
  // A draw is kept when it lies below rate times 2^53. For 0.25 that bound is 2^51, so 2^51 - 1 is
  // kept and 2^51 itself is dropped.
  constexpr uint64_t kQuarter = uint64_t{1} << 51;  // 0.25 in 53-bit resolution
  // Sets the 11 bits above the low 53. Combining them with a draw must leave the decision
  // unchanged, which fails if the draw is compared without masking or shifts the wrong way.
  constexpr uint64_t kHighBits = ~((uint64_t{1} << 53) - 1);
  config::AccessLogRule quarter;
  quarter.SampleRate = 0.25;
  // Copied after SampleRate is set, so this rule samples at 0.25 too. A POST has to be rejected by
  // the method filter before any draw is spent on it.
  config::AccessLogRule quarterGetOnly = quarter;
  quarterGetOnly.Methods = {"GET"};
  config::AccessLogRule full;
  full.SampleRate = 1.0;

  struct Case {
    const char* name;
    const config::AccessLogRule& rule;
    const char* method;
    uint64_t draw;
    bool kept;
    // Expected number of draws. At rate 1 even an all-ones draw would fall below the bound once
    // masked, so the kept flag alone could not show that sampling was skipped.
    int draws;
  };
  const Case cases[] = {
      {"draw just under the rate", quarter, "GET", kQuarter - 1, true, 1},
      {"draw equal to the rate", quarter, "GET", kQuarter, false, 1},
      {"bits above 53 are ignored (keep)", quarter, "GET", kHighBits | (kQuarter - 1), true, 1},
      {"bits above 53 are ignored (drop)", quarter, "GET", kHighBits | kQuarter, false, 1},
      {"filtered events take no draw", quarterGetOnly, "POST", 0, false, 0},
      {"rate 1 takes no draw", full, "GET", ~uint64_t{0}, true, 0},
      {"absent rate takes no draw", config::AccessLogRule{}, "GET", ~uint64_t{0}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int draws = 0;
    bool kept = AccessLogPolicy::FromRule(c.rule).keep(event(c.method, "/x"), [&] {
      ++draws;
      return c.draw;
    });
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(draws, c.draws);
  }
}

TEST(AccessLogPolicy, DefaultDrawKeepsAboutTheRate) {
  config::AccessLogRule rule;
  rule.SampleRate = 0.25;
  const auto policy = AccessLogPolicy::FromRule(rule);
  const auto e = event("GET", "/x");
  constexpr int kN = 40000;
  int kept = 0;
  // Called without a draw function, keep uses its own default source. The bool adds 0 or 1 to the
  // count.
  for (int i = 0; i < kN; ++i) kept += policy.keep(e);
  // For 40000 independent draws at 0.25 the standard deviation of the share is about 0.0022, so
  // the 0.02 tolerance spans roughly nine of them and a chance failure is practically ruled out.
  EXPECT_NEAR(static_cast<double>(kept) / kN, 0.25, 0.02);
}

// Records what it is given; releases it all at the end.
class RecordingForwarder : public EventForwarder {
 public:
  RecordingForwarder() { SetEventForwarder(this); }
  ~RecordingForwarder() override {
    // Uninstalls itself before releasing anything, so no event can be forwarded to an object that
    // is being destroyed. It sets null rather than the previous forwarder, so two recorders must
    // not be nested.
    SetEventForwarder(nullptr);
    for (auto* pe : got) releasePooledEvent(pe);
  }
  void Forward(PooledEvent* pe) override { got.push_back(pe); }
  std::vector<PooledEvent*> got;
};

// Builds rules bound at three levels. Globally "errors" keeps status 500 and up, server "strict"
// is bound to the disabled rule, "plain" has no binding, and "broken" names a rule that is not
// registered.
config::GlobalSetup levelsDocument() {
  config::GlobalSetup cfg;
  auto& rules = cfg.Rules.emplace();
  rules.AccessLogRules["keepAll"] = {};
  rules.AccessLogRules["off"].Enabled = false;
  rules.AccessLogRules["errors"].MinStatus = 500;
  cfg.Global.emplace().AccessLogRule = "errors";
  cfg.Servers["strict"].binding.AccessLogRule = "off";
  // Indexing the map is enough to create the server with a default, unbound record.
  cfg.Servers["plain"];
  cfg.Servers["broken"].binding.AccessLogRule = "missing";
  auto route = [&](const char* name, const char* server, const char* rule) {
    auto& r = cfg.ServerRoutes[name];
    r.TargetServer = server;
    r.PathPattern = std::string("/") + name;
    r.binding.AccessLogRule = rule;
  };
  route("own", "strict", "keepAll");
  route("inherits", "strict", "");
  route("plain", "plain", "");
  route("broken", "broken", "missing");
  return cfg;
}

TEST(ServerEventsManager, RegistryEventAppliesRouteThenServerThenGlobal) {
  const auto cfg = levelsDocument();
  ServerEventsManager events;
  // The route and server pointers below must point into this same cfg, because policies are found
  // by the address of the record that Load saw. Passing pointers from a copy would miss them.
  events.Load(cfg);
  const auto* strict = &cfg.Servers.at("strict");
  const auto* plain = &cfg.Servers.at("plain");
  const auto* broken = &cfg.Servers.at("broken");
  const auto& routes = cfg.ServerRoutes;
  // The copy still carries the "keepAll" binding, so a lookup by content would keep its status 200
  // event. A lookup by address finds nothing and falls to the global rule, which drops it.
  const config::RouteSetup lookalike = routes.at("own");  // equal record, other identity

  struct Case {
    const char* name;
    const config::RouteSetup* route;
    const config::ServerSetup* server;
    int64_t status;
    bool forwarded;
  };
  // Statuses are chosen so that the wrong level gives the wrong answer. The inheriting route sends
  // 503, which the global rule would keep, so its drop proves that the server's disabled rule was
  // applied.
  const Case cases[] = {
      {"route's own rule wins over a disabled server", &routes.at("own"), strict, 200, true},
      {"route without binding takes the server's", &routes.at("inherits"), strict, 503, false},
      {"neither bound: global keeps errors", &routes.at("plain"), plain, 500, true},
      {"neither bound: global drops success", &routes.at("plain"), plain, 200, false},
      {"unknown rule names fall through to global", &routes.at("broken"), broken, 200, false},
      {"no route matched: global", nullptr, nullptr, 404, false},
      {"bad request: global", nullptr, nullptr, 503, true},
      {"policies are keyed by record identity", &lookalike, plain, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case starts with an empty list and returns a forwarded event to
    // the pool at the end of the iteration.
    RecordingForwarder forwarder;
    auto* pe = acquirePooledEvent();
    pe->event.RequestMethod = "GET";
    pe->event.RequestPath = "/x";
    pe->event.ResponseStatus = c.status;
    events.RegistryEvent(pe, c.route, c.server);
    if (c.forwarded) {
      ASSERT_EQ(forwarder.got.size(), 1u);
      // Comparing pointers shows that the pooled event itself is handed on, not a copy of it.
      EXPECT_EQ(forwarder.got[0], pe);
    } else {
      EXPECT_TRUE(forwarder.got.empty());
    }
  }
}

TEST(ServerEventsManager, WithoutPoliciesEveryEventIsForwarded) {
  auto withoutRegistry = levelsDocument();
  withoutRegistry.Rules.reset();  // bindings stay, but name nothing
  auto withoutGlobal = levelsDocument();
  // The rules and the bindings remain, but route and server "plain" have none, so no level yields
  // a policy and a status 200 event must pass.
  withoutGlobal.Global.reset();

  struct Case {
    const char* name;
    // A reference, so that the records looked up below are the ones Load was given; a copy would
    // have other addresses.
    const config::GlobalSetup& cfg;
    const char* route;
    const char* server;
  };
  const Case cases[] = {
      {"no rules registry", withoutRegistry, "inherits", "strict"},
      {"no level has a policy", withoutGlobal, "plain", "plain"},
      {"nothing matched, no global", withoutGlobal, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerEventsManager events;
    events.Load(c.cfg);
    RecordingForwarder forwarder;
    auto* pe = acquirePooledEvent();
    pe->event.ResponseStatus = 200;
    events.RegistryEvent(pe, c.route ? &c.cfg.ServerRoutes.at(c.route) : nullptr,
                         c.server ? &c.cfg.Servers.at(c.server) : nullptr);
    EXPECT_EQ(forwarder.got.size(), 1u);
  }

  // With no access log a kept event goes back to the pool: this thread's next event is it.
  ServerEventsManager events;
  events.Load(withoutGlobal);
  // Each recorder above reset the forwarder when it was destroyed. If one were still installed, it
  // would hold on to the event and the reuse checked below could not happen.
  ASSERT_EQ(CurrentEventForwarder(), nullptr);
  auto* kept = acquirePooledEvent();
  events.RegistryEvent(kept, nullptr, nullptr);
  auto* next = acquirePooledEvent();
  EXPECT_EQ(next, kept);
  // One release is enough, since next and kept are the same event; releasing both would return it
  // to the pool twice.
  releasePooledEvent(next);
}

}  // namespace
}  // namespace velquor::accesslog
