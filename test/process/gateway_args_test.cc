#include "process/gateway_args.h"

#include <gtest/gtest.h>

#include "metrics/families.h"

namespace velquor::process {
namespace {

using List = std::vector<std::string>;

// An empty request means stdout, plus controlplane when the control plane is available. Duplicates
// are found after normalising, so "stdout" and " Stdout" clash, but the unknown-sink message
// quotes the entry as it was typed, blanks included.
TEST(ResolveAccessLogSinks, Cases) {
  struct Case {
    List requested;
    bool controlPlane;
    List expected;
    std::string error;
  };
  const Case cases[] = {
      {{}, false, {"stdout"}, ""},
      {{}, true, {"stdout", "controlplane"}, ""},
      {{"none"}, false, {}, ""},
      {{" STDOUT "}, false, {"stdout"}, ""},
      {{"controlplane", "stdout"}, true, {"controlplane", "stdout"}, ""},
      {{"none", "stdout"}, false, {}, R"(access log sink "none" can't be combined with other sinks)"},
      {{"stdout", "stdout"}, false, {}, R"(access log sink "stdout" is listed twice)"},
      {{"stdout", " Stdout"}, false, {}, R"(access log sink "stdout" is listed twice)"},
      {{" file "}, false, {}, R"(unknown access log sink " file ", expected "stdout", "controlplane" or "none")"},
      {{"ControlPlane"},
       false,
       {},
       R"(access log sink "controlplane" needs the control plane URL and credentials (gControlPlaneURL, gID, gClientID, gClientSecret))"},
  };
  for (const auto& c : cases) {
    GatewayCmdArgs args;
    args.AccessLogSinks = c.requested;
    auto sinks = args.ResolveAccessLogSinks(c.controlPlane);
    if (c.error.empty()) {
      // ASSERT ends the test before a failed result is dereferenced on the next line.
      ASSERT_TRUE(sinks) << sinks.error();
      EXPECT_EQ(*sinks, c.expected);
    } else {
      ASSERT_FALSE(sinks);
      EXPECT_EQ(sinks.error(), c.error);
    }
  }
}

TEST(ResolvePrometheusMetrics, Cases) {
  const List known = metrics::AllFamilyNames();
  ASSERT_EQ(known.size(), 47u);
  struct Case {
    List requested;
    List expected;
    std::string error;
  };
  const Case cases[] = {
      {{}, {}, ""},
      {{" ALL "}, known, ""},
      {{"GW_Routes", "process"}, {"gw_routes", "process"}, ""},
      {{"all", "gw_routes"}, {}, R"(prometheus metric "all" can't be combined with other names)"},
      {{"gw_routes", "gw_routes"}, {}, R"(prometheus metric "gw_routes" is listed twice)"},
  };
  for (const auto& c : cases) {
    GatewayCmdArgs args;
    args.PrometheusMetrics = c.requested;
    auto families = args.ResolvePrometheusMetrics(known);
    if (c.error.empty()) {
      ASSERT_TRUE(families) << families.error();
      EXPECT_EQ(*families, c.expected);
    } else {
      ASSERT_FALSE(families);
      EXPECT_EQ(families.error(), c.error);
    }
  }

  GatewayCmdArgs args;
  args.PrometheusMetrics = {"gw_nope"};
  EXPECT_EQ(args.ResolvePrometheusMetrics({"gw_a", "gw_b"}).error(),
            R"(unknown prometheus metric "gw_nope", expected one of [gw_a gw_b] or "all")");
}

TEST(GatewayCmdArgs, AddressesJoinWithoutBrackets) {
  GatewayCmdArgs args;
  // The host is joined with the port as it stands, so an IPv6 address must already carry its
  // brackets.
  args.SupportHost = "[::1]";
  EXPECT_EQ(args.GetGatewayAddress(), "0.0.0.0:8080");
  EXPECT_EQ(args.GetSupportAddress(), "[::1]:8081");
}

}  // namespace
}  // namespace velquor::process
