#include "pipeline/ip_access.h"

#include <gtest/gtest.h>

namespace velquor::pipeline {
namespace {

config::IPAccessRule rule(std::vector<std::string> allow, std::vector<std::string> deny) {
  config::IPAccessRule r;
  r.Allow = std::move(allow);
  r.Deny = std::move(deny);
  return r;
}

TEST(IpAccessListTest, AllowAndDeny) {
  struct Case {
    config::IPAccessRule rule;
    const char* clientIp;
    bool admitted;
  };
  const auto officeButLab = rule({"10.0.0.0/8", "2001:db8::/32"}, {"10.9.0.0/16", "10.1.2.3"});
  const auto denyOnly = rule({}, {"203.0.113.0/24", "::1"});
  const Case cases[] = {
      {officeButLab, "10.1.2.4", true},
      {officeButLab, "10.1.2.3", false},          // a single denied address inside the allowed net
      {officeButLab, "10.9.200.1", false},        // Deny wins over Allow
      {officeButLab, "11.0.0.1", false},          // not in the Allow list
      {officeButLab, "2001:db8:5::1", true},
      {officeButLab, "2001:db9::1", false},
      {officeButLab, "::ffff:10.1.2.4", true},    // IPv4-mapped compares as IPv4
      {officeButLab, "::ffff:10.9.0.1", false},
      {officeButLab, "::a01:204", false},         // IPv4-compatible is plain IPv6, not 10.1.2.4
      {officeButLab, "2001:db8::1%eth0", true},   // the zone plays no part
      {officeButLab, "", false},                  // no address: refused under an Allow list
      {officeButLab, "@unix-socket", false},
      {denyOnly, "203.0.113.77", false},
      {denyOnly, "203.0.114.1", true},
      {denyOnly, "::1", false},
      {denyOnly, "::2", true},
      {denyOnly, "@unix-socket", true},           // no address: a Deny-only rule lets it through
      {rule({}, {}), "192.0.2.1", true},
      // Entries as validation admits them: unmasked, mapped, zero and full lengths.
      {rule({"10.0.0.7/8"}, {}), "10.255.0.1", true},
      {rule({"::ffff:10.0.0.0/104"}, {}), "10.3.3.3", true},
      {rule({"::ffff:10.0.0.0/104"}, {}), "11.3.3.3", false},
      {rule({}, {"::ffff:192.0.2.1"}), "192.0.2.1", false},
      {rule({}, {"::ffff:0:0/96"}), "198.51.100.1", false},  // every IPv4 address
      {rule({"0.0.0.0/0"}, {}), "198.51.100.1", true},
      {rule({"0.0.0.0/0"}, {}), "2001:db8::1", false},       // an IPv4 prefix never holds IPv6
      {rule({"::/0"}, {}), "198.51.100.1", false},
      {rule({"192.0.2.1/32"}, {}), "192.0.2.1", true},
      {rule({"192.0.2.1/32"}, {}), "192.0.2.2", false},
      {rule({"2001:db8::1/128"}, {}), "2001:db8::1", true},
      {rule({"10.0.0.0/9"}, {}), "10.127.255.255", true},
      {rule({"10.0.0.0/9"}, {}), "10.128.0.0", false},
      {rule({"not-an-ip"}, {}), "10.0.0.1", false},          // an Allow list of nothing usable
  };
  for (const auto& c : cases) {
    auto list = IpAccessList::compile(c.rule);
    EXPECT_EQ(list.admits(std::string_view(c.clientIp)), c.admitted)
        << c.clientIp << " allow=" << testing::PrintToString(c.rule.Allow)
        << " deny=" << testing::PrintToString(c.rule.Deny);
  }
}

}  // namespace
}  // namespace velquor::pipeline
