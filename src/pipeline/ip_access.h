// The compiled form of an IP access rule: its Allow and Deny entries parsed into address
// prefixes once, when the gate is built, so that a request's client IP is judged without
// allocating.
//
//   auto list = IpAccessList::compile(rule);   // Allow 10.0.0.0/8, Deny 10.9.0.0/16
//   list.admits("10.1.2.3");                   // true
//   list.admits("10.9.0.1");                   // false: a listed Deny wins
#pragma once

#include <string_view>
#include <vector>

#include "config/model.h"
#include "pipeline/client_ip.h"

namespace velquor::pipeline {

class IpAccessList {
 public:
  // Entries are IPs and CIDRs as validation admits them. An IPv4-mapped entry
  // (::ffff:192.0.2.1, ::ffff:10.0.0.0/104) is kept as the IPv4 address or prefix it
  // carries, since client addresses are compared unmapped.
  static IpAccessList compile(const config::IPAccessRule& rule);

  // Deny wins; with an Allow list the address must be in it. The zone of a scoped IPv6
  // address plays no part.
  bool admits(const IpAddress& address) const;
  // The client IP as the gateway derived it. One that does not parse (the peer was no IP
  // address) is refused when the rule has an Allow list, and let through a Deny-only
  // rule: it cannot be shown to be in either list.
  bool admits(std::string_view clientIp) const;
  bool hasAllow() const { return hasAllow_; }

 private:
  std::vector<IpPrefix> allow_;
  std::vector<IpPrefix> deny_;
  bool hasAllow_ = false;
};

}  // namespace velquor::pipeline
