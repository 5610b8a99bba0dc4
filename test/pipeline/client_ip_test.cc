/*
 * Determines which address a request came from when proxies stand in between, and what forwarding
 * chain is passed upstream. SetTrustedProxies installs a process-wide list that GetClientIP,
 * IsFromTrustedProxy and rewriteRequest consult, so each test sets it before asking.
 * X-Forwarded-For counts only if the direct peer is on that list. Addresses are parsed and printed
 * in one normal form, with IPv4-mapped IPv6 treated as IPv4, which is why expected texts can
 * differ from the input.
 */
#include "pipeline/client_ip.h"

#include <gtest/gtest.h>

#include "http/reverse_proxy.h"
#include "pipeline/rewrite.h"

namespace velquor::pipeline {
namespace {

// Each element becomes a header line of its own, so a test can tell several lines from one
// comma-separated line.
http::Request requestFrom(std::string remote, std::vector<std::string> forwardedFor = {}) {
  http::Request r;
  r.remoteAddr = std::move(remote);
  for (auto& value : forwardedFor) r.header.add("X-Forwarded-For", value);
  return r;
}

class ClientIpTest : public ::testing::Test {
 protected:
  // The list outlives a test, so it is emptied here; otherwise later tests would inherit trusted
  // proxies.
  void TearDown() override { ASSERT_EQ(SetTrustedProxies({}).error(), ""); }
};

TEST_F(ClientIpTest, ParsingTrustedProxies) {
  EXPECT_EQ(SetTrustedProxies({"10.0.0.0/33"}).error(), R"(invalid trusted proxy "10.0.0.0/33": must be an IP or a CIDR)");
  // The message quotes the entry after trimming.
  EXPECT_EQ(SetTrustedProxies({" proxy-host "}).error(), R"(invalid trusted proxy "proxy-host": must be an IP or a CIDR)");
  EXPECT_EQ(SetTrustedProxies({"10.0.0.1/"}).error(), R"(invalid trusted proxy "10.0.0.1/": must be an IP or a CIDR)");
  EXPECT_EQ(SetTrustedProxies({"fe80::1%eth0/64"}).error(), R"(invalid trusted proxy "fe80::1%eth0/64": must be an IP or a CIDR)");

  // 10.0.0.7/8 is stored masked; blanks are skipped; a single mapped address is unmapped.
  ASSERT_EQ(SetTrustedProxies({" 10.0.0.7/8 ", "", "  ", "::ffff:192.0.2.1", "2001:db8::/32", "fe80::9%eth0"}).error(), "");
  // The entry fe80::9%eth0 trusts the address without its zone only: a lookup that carries the
  // zone doesn't match.
  const std::pair<const char*, bool> cases[] = {
      {"10.200.3.4", true},  {"11.0.0.1", false},       {"192.0.2.1", true},   {"::ffff:10.1.1.1", true},
      {"2001:db8:1::5", true}, {"2001:db9::1", false},  {"fe80::9", true},     {"fe80::9%eth0", false},
  };
  for (const auto& [text, trusted] : cases) {
    auto address = ParseIpAddress(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(isTrustedProxy(*address), trusted) << text;
  }
  // A failed installation keeps the list in place.
  EXPECT_NE(SetTrustedProxies({"10.0.0.0/8", "nope"}).error(), "");
  EXPECT_TRUE(isTrustedProxy(*ParseIpAddress("192.0.2.1")));
}

TEST_F(ClientIpTest, MappedPrefixNeverMatchesAndIpv6PrefixNeverTrustsIpv4) {
  ASSERT_EQ(SetTrustedProxies({"::ffff:10.0.0.0/104", "2001:db8::/32"}).error(), "");
  EXPECT_FALSE(isTrustedProxy(*ParseIpAddress("10.0.0.1")));
  EXPECT_FALSE(IsFromTrustedProxy(requestFrom("[::ffff:10.0.0.1]:5000")));
}

TEST_F(ClientIpTest, ForwardedForWalk) {
  ASSERT_EQ(SetTrustedProxies({"10.0.0.0/8"}).error(), "");
  struct Case {
    const char* remote;
    std::vector<std::string> xff;
    const char* want;
  };
  const Case cases[] = {
      {"10.1.2.3:80", {"203.0.113.7, 10.0.0.2"}, "203.0.113.7"},
      {"10.1.2.3:80", {"10.0.0.9, 10.0.0.2"}, "10.1.2.3"},
      {"10.1.2.3:80", {"unknown, 10.0.0.2"}, "10.1.2.3"},
      {"10.1.2.3:80", {"198.51.100.1, 203.0.113.7,, 10.0.0.2"}, "10.1.2.3"},
      {"10.1.2.3:80", {"198.51.100.1,,203.0.113.7"}, "203.0.113.7"},
      {"10.1.2.3:80", {"198.51.100.1", "203.0.113.7, 10.0.0.2"}, "203.0.113.7"},
      {"10.1.2.3:80", {"198.51.100.1", "10.0.0.2"}, "198.51.100.1"},
      {"10.1.2.3:80", {}, "10.1.2.3"},
      {"10.1.2.3:80", {" ::FFFF:203.0.113.9 "}, "203.0.113.9"},
      {"10.1.2.3:80", {"2001:DB8:0:0:1:0:0:1"}, "2001:db8::1:0:0:1"},
      {"203.0.113.50:80", {"198.51.100.1"}, "203.0.113.50"},
      {"[::ffff:10.0.0.1]:5000", {"198.51.100.1"}, "198.51.100.1"},
      {"[2001:db8:0:0:0:0:2:1]:80", {"198.51.100.1"}, "2001:db8::2:1"},
      {"@local-socket", {"198.51.100.1"}, "@local-socket"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetClientIP(requestFrom(c.remote, c.xff)), c.want) << c.remote;
}

TEST_F(ClientIpTest, NothingTrustedMeansPeer) {
  EXPECT_EQ(GetClientIP(requestFrom("10.1.2.3:80", {"203.0.113.7"})), "10.1.2.3");
  // Even without a chain, the mapped peer address is reported in its IPv4 form.
  EXPECT_EQ(GetClientIP(requestFrom("[::ffff:10.0.0.1]:80")), "10.0.0.1");
}

TEST(IpAddressText, Rfc5952) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},          // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},        // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},     // one zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"::102:304", "::102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0.0.0.0", "0.0.0.0"},
      {"9.10.99.100", "9.10.99.100"},
      {"255.200.109.1", "255.200.109.1"},
  };
  for (const auto& [in, want] : cases) {
    auto a = ParseIpAddress(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->text(), want) << in;
  }
  // Refused are a leading zero, a zone on an IPv4 address, an empty zone, a missing or too large
  // octet and a non-hex digit.
  for (const char* bad : {"", "1.2.3", "01.2.3.4", "1.2.3.4%eth0", "fe80::1%", "::g", "1.2.3.256"})
    EXPECT_FALSE(ParseIpAddress(bad)) << bad;
}

TEST_F(ClientIpTest, ForwardingChainPassedOnOnlyFromTrustedPeer) {
  auto target = http::Url::parse("http://u:1/");
  // Runs one request through the rewrite and returns the outgoing chain as a string of its own,
  // since the outbound request ends with the call.
  auto forwarded = [&](const char* remote, std::vector<std::string> xff) {
    auto in = requestFrom(remote, std::move(xff));
    http::OutboundRequest out;
    http::ProxyRequest pr{in, out};
    rewriteRequest(*target, false, pr);
    return std::string(out.header.get("X-Forwarded-For"));
  };
  // Nothing is trusted yet, so the incoming chain is discarded and a new one starts with the peer.
  EXPECT_EQ(forwarded("10.0.0.5:1", {"1.2.3.4"}), "10.0.0.5");
  ASSERT_EQ(SetTrustedProxies({"10.0.0.5"}).error(), "");
  EXPECT_EQ(forwarded("10.0.0.5:1", {"1.2.3.4"}), "1.2.3.4, 10.0.0.5");
  // Several incoming lines are merged into one value, in their order, with the peer appended last.
  EXPECT_EQ(forwarded("10.0.0.5:1", {"1.1.1.1", "2.2.2.2"}), "1.1.1.1, 2.2.2.2, 10.0.0.5");
  EXPECT_EQ(forwarded("10.0.0.5:1", {}), "10.0.0.5");
  EXPECT_EQ(forwarded("10.0.0.6:1", {"1.2.3.4"}), "10.0.0.6");
}

}  // namespace
}  // namespace velquor::pipeline
