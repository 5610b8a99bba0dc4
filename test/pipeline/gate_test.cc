/*
 * Checks how a gate turns a configuration into routes and upstream records, and how the settings
 * that apply to a route are resolved. A gate comes from newGate and gets its routes and servers
 * from LoadConfig, after which the lookups can be tested. Route lookup is tested with fixed
 * answers and then against a plain loop over the same routes. The last test needs no gate: it
 * passes configurations straight to the live configuration service and compares addresses, which
 * shows that the very object was picked and not one with equal content.
 */
#include "engine/engine.h"
#include "pipeline/gate.h"

#include <gtest/gtest.h>

#include "pipeline/live_cfg_service.h"
#include "pipeline/route_match.h"

namespace velquor::pipeline {
namespace {

// Points each given route at the same server. Routes are keyed by name, so a repeated name would
// overwrite the earlier pattern.
std::shared_ptr<const config::GlobalSetup> documentWithRoutes(std::initializer_list<std::pair<const char*, const char*>> routes) {
  auto cfg = std::make_shared<config::GlobalSetup>();
  cfg->ApiVersion = "v1Beta";
  cfg->Servers["up"].URL = "http://127.0.0.1:9/base";
  for (const auto& [name, pattern] : routes) {
    auto& r = cfg->ServerRoutes[name];
    r.TargetServer = "up";
    r.PathPattern = pattern;
  }
  return cfg;
}

// Both /api and /api/v1 match /api/v1/users, and the longer one wins. For /api/v2 only /api
// matches, and /apiv1 gets no route because /api does not end at a segment boundary there.
TEST(GateGetRoute, LongestPatternWins) {
  auto gate = Gate::newGate(1, false);
  ASSERT_EQ(gate->LoadConfig(documentWithRoutes({{"api", "/api"}, {"v1", "/api/v1"}, {"empty", ""}}), engine::transportFactory()).error(), "");
  // Reads the name only when there is a match, so a failed lookup becomes comparable text instead
  // of a null dereference.
  auto name = [&](const char* path) {
    auto m = gate->GetRoute(path);
    return m ? *m.name : std::string("<none>");
  };
  EXPECT_EQ(name("/api/v1/users"), "v1");
  EXPECT_EQ(name("/api/v2"), "api");
  EXPECT_EQ(name("/api"), "api");
  EXPECT_EQ(name("/apiv1"), "<none>");
  EXPECT_EQ(name("/other"), "<none>");  // an empty pattern is never chosen
}

// The lookup probes prefixes instead of visiting routes; it must choose exactly what the
// visit of every route with RouteMatchesPattern chooses.
TEST(GateGetRoute, AgreesWithVisitingEveryRoute) {
  // The patterns overlap so that a lookup by prefix can go wrong: the same path with and without a
  // trailing slash, /api/v1 beside /api/v10, a doubled slash inside a pattern, and the root.
  const std::vector<std::string> patterns = {"/", "/api", "/api/", "/api/v1", "/api/v1/users/", "/static/", "/a/b/c",
                                             "/a//b", "/x.y", "/api/v10"};
  auto cfg = std::make_shared<config::GlobalSetup>();
  cfg->ApiVersion = "v1Beta";
  cfg->Servers["up"].URL = "http://127.0.0.1:9";
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // The names run from r0 to r9 in the order of the list, so a mismatch leads back to its
    // pattern.
    auto& r = cfg->ServerRoutes["r" + std::to_string(i)];
    r.TargetServer = "up";
    r.PathPattern = patterns[i];
  }
  auto gate = Gate::newGate(1, false);
  ASSERT_EQ(gate->LoadConfig(cfg, engine::transportFactory()).error(), "");
  const std::vector<std::string> paths = {"/",         "",           "/api",     "/api/",          "/api/v1",
                                          "/api/v1/",  "/api/v10/x", "/api/v1x", "/api/v1/users",  "/api/v1/users/",
                                          "/api/v1/users/7", "/static", "/static/", "/static/a/b", "/a/b/c/d",
                                          "/a/b/cd",   "/a//b/",     "/a/b",     "/x.y/z",         "/nothing/here",
                                          "//",        "/api//v1"};
  for (const auto& path : paths) {
    const std::string* expected = nullptr;
    // Starting at zero with a strict comparison keeps an empty pattern from being chosen. Two
    // different patterns that match one path are prefixes of it with different lengths, so there
    // are no ties and the order of the map does not matter. For /api/v1/users/7 the winner is
    // /api/v1/users/ with 14 characters, ahead of /api/v1 with 7.
    std::size_t bestLength = 0;
    for (const auto& [name, route] : cfg->ServerRoutes) {
      if (RouteMatchesPattern(path, route.PathPattern) && route.PathPattern.size() > bestLength) {
        bestLength = route.PathPattern.size();
        expected = &name;
      }
    }
    auto m = gate->GetRoute(path);
    EXPECT_EQ(m ? *m.name : "<none>", expected ? *expected : "<none>") << path;
  }
}

TEST(GateAddServiceProxy, RecordsUpstreamAndRefusesBadURL) {
  auto gate = Gate::newGate(1, false);
  ASSERT_EQ(gate->LoadConfig(documentWithRoutes({{"api", "/api"}}), engine::transportFactory()).error(), "");
  const GatewayInfo* info = gate->GetGatewayInfo("up");
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->Enabled);
  // The port stays part of the parsed host.
  EXPECT_EQ(info->URL.host, "127.0.0.1:9");
  EXPECT_EQ(info->URL.path, "/base");
  // The two values of the flag must lead to separate proxy objects, hence the comparison of
  // addresses.
  EXPECT_NE(&info->ProxyFor(true), &info->ProxyFor(false));
  EXPECT_EQ(gate->GetGatewayInfo("missing"), nullptr);

  config::ServerSetup bad;
  // The bracket that opens an IPv6 host is never closed, so the URL cannot be parsed and the call
  // has to report an error.
  bad.URL = "http://[::1";
  EXPECT_NE(gate->AddServiceProxy("bad", bad, engine::transportFactory()).error(), "");
}

// The route is asked first, then its server, then the global settings. The header rule named by
// the route does not exist, so the server's is used. Neither route nor server names a client ID
// rule, so the global one applies. The auth method differs: the server's unknown name ends the
// search with null.
TEST(LiveCfgService, ResolvesRouteThenServerThenGlobal) {
  config::GlobalSetup cfg;
  // Rules needs a value before it can be dereferenced. The bare configuration further down leaves
  // it unset to reach the defaults.
  cfg.Rules.emplace();
  cfg.Rules->HeaderRules["server-rule"].Mode = "Custom";
  cfg.Rules->HeaderRules["global-rule"].Mode = "All";
  cfg.Rules->ClientIDRules["ids"].Modes = {"HeaderXApiKey"};
  auto& server = cfg.Servers["up"];
  server.URL = "http://127.0.0.1:9";
  server.binding.HeaderRule = "server-rule";
  server.binding.AuthMethod = "missing-method";
  cfg.Global.emplace();
  cfg.Global->HeaderRule = "global-rule";
  cfg.Global->ClientIDRule = "ids";
  cfg.AuthMethods["jwt"].Mode = "Bearer";
  auto& route = cfg.ServerRoutes["r"];
  route.TargetServer = "up";
  route.binding.HeaderRule = "unknown-rule";  // falls through to the server's rule

  auto& svc = GetLiveCfgService();
  // The expected side uses operator[], which inserts a missing name, so a misspelt rule here would
  // add an entry to the configuration under test.
  EXPECT_EQ(&svc.GetHeadersRule(cfg, route), &cfg.Rules->HeaderRules["server-rule"]);
  EXPECT_EQ(&svc.GetClientIdRules(cfg, route), &cfg.Rules->ClientIDRules["ids"]);
  EXPECT_EQ(svc.GetServerSetupByRoute(cfg, route), &server);
  // An auth method name decides at its level, even when it names nothing.
  EXPECT_EQ(svc.GetAuthMethod(cfg, route), nullptr);
  route.binding.AuthMethod = "jwt";
  EXPECT_EQ(svc.GetAuthMethod(cfg, route), &cfg.AuthMethods["jwt"]);

  // Without rules or global settings, the header and client ID lookups return the shared default
  // objects. There is no default auth method, so that lookup returns null.
  config::GlobalSetup bare;
  bare.Servers["up"].URL = "http://x";
  auto& plain = bare.ServerRoutes["p"];
  plain.TargetServer = "up";
  EXPECT_EQ(&svc.GetHeadersRule(bare, plain), &config::defaultHeaderRule());
  EXPECT_EQ(&svc.GetClientIdRules(bare, plain), &config::defaultClientIDRule());
  EXPECT_EQ(svc.GetAuthMethod(bare, plain), nullptr);
}

}  // namespace
}  // namespace velquor::pipeline
