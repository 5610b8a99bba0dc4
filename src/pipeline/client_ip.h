// Who is calling, network-wise: the connection's peer, or the rightmost untrusted address
// of an X-Forwarded-For chain when the peer is a configured trusted proxy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "http/request.h"

namespace velquor::pipeline {

// An IPv4 or IPv6 address, parsed with inet_pton; IPv4 uses the first 4 bytes.
struct IpAddress {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};
  std::string zone;  // IPv6 scope, as in fe80::1%eth0

  // "1.2.3.4"; IPv6 in RFC 5952 form, with "%zone" when scoped.
  std::string text() const;
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it carries.
  IpAddress unmapped() const;
  int bitLength() const { return v4 ? 32 : 128; }
  bool operator==(const IpAddress&) const = default;
};

// Dotted decimal IPv4, or IPv6 text with an optional zone.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

struct IpPrefix {
  IpAddress address;  // masked: bits beyond `bits` are zero
  int bits = 0;
  bool contains(const IpAddress& a) const;
};

// Installs the trusted proxies from IPs and CIDRs; blank entries are skipped. Fails with
// the first error ("invalid trusted proxy %q: must be an IP or a CIDR"), keeping the
// installed list.
base::Status SetTrustedProxies(const std::vector<std::string>& entries);
bool isTrustedProxy(const IpAddress& address);
// The connection's peer address, unmapped.
std::optional<IpAddress> peerAddr(const http::Request& r);
bool IsFromTrustedProxy(const http::Request& r);
// The caller's IP as text: the peer, or from a trusted peer the rightmost untrusted entry
// of X-Forwarded-For; a malformed entry on the way falls back to the peer.
std::string GetClientIP(const http::Request& r);
// Whether GetClientIP fell back to a trusted peer's own address because an entry of its
// X-Forwarded-For could not be read ("unknown", "ip:port"): the caller is then not known.
bool ForwardedChainUnreadable(const http::Request& r);

}  // namespace velquor::pipeline
