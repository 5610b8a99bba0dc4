#include "pipeline/client_ip.h"

#include <arpa/inet.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "config/format.h"
#include "pipeline/rewrite.h"

namespace velquor::pipeline {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const IpAddress& a) {
  return !a.v4 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
}

// Installed whole and never modified; null until the first installation (nothing trusted).
// Lists are installed at start-up only, so replaced ones are simply kept: readers never
// pay for reference counting.
std::atomic<const std::vector<IpPrefix>*> gTrusted{nullptr};
// Guards gInstalled and keeps installations in order; readers of gTrusted do not take it.
std::mutex gInstalledMutex;
std::vector<std::unique_ptr<const std::vector<IpPrefix>>> gInstalled;

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  if (text.empty() || text.size() > 100) return std::nullopt;
  // inet_pton wants a terminated string: copied to the stack, as this runs per request.
  char s[101];
  auto terminated = [&s](std::string_view part) {
    part.copy(s, part.size());
    s[part.size()] = '\0';
    return s;
  };
  IpAddress a;
  if (text.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, terminated(text), a.bytes.data()) != 1) return std::nullopt;
    a.v4 = true;
    return a;
  }
  auto percent = text.find('%');
  if (percent != std::string_view::npos) {
    a.zone = std::string(text.substr(percent + 1));
    // Interface names never hold "/": "fe80::1%eth0/64" is a prefix gone wrong.
    if (a.zone.empty() || a.zone.find('/') != std::string::npos) return std::nullopt;
    text = text.substr(0, percent);
  }
  if (::inet_pton(AF_INET6, terminated(text), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

IpAddress IpAddress::unmapped() const {
  if (!isMapped(*this)) return *this;
  IpAddress out;
  out.v4 = true;
  std::copy(bytes.begin() + 12, bytes.end(), out.bytes.begin());
  return out;
}

std::string IpAddress::text() const {
  if (v4) {
    // Dotted quad by hand: inet_ntop formats through sprintf, and this runs per request.
    char buf[16];
    char* out = buf;
    for (int i = 0; i < 4; ++i) {
      if (i) *out++ = '.';
      const unsigned octet = bytes[i];
      if (octet >= 100) *out++ = static_cast<char>('0' + octet / 100);
      // Tests the whole octet, not its tens digit, so that 105 keeps its middle zero: 1, then 105
      // / 10 % 10 = 0, then 5.
      if (octet >= 10) *out++ = static_cast<char>('0' + octet / 10 % 10);
      *out++ = static_cast<char>('0' + octet % 10);
    }
    return std::string(buf, out);
  }
  // RFC 5952: lower-case hex without leading zeros, the longest run (two groups or more,
  // the first on a tie) of zero groups written as "::"; IPv4-mapped addresses keep the
  // dotted tail.
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > bestLength && j - i >= 2) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  const bool mapped = isMapped(*this);
  const int hexGroups = mapped ? 6 : 8;
  std::string out;
  for (int i = 0; i < hexGroups;) {
    if (i == bestStart) {
      out += "::";
      i += bestLength;
      continue;
    }
    // No separator follows "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    char hex[5];
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, groups[i], 16);
    out.append(hex, end);
    ++i;
  }
  if (mapped) {
    if (out.back() != ':') out.push_back(':');
    char buf[INET_ADDRSTRLEN];
    out += ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  }
  if (!zone.empty()) out += "%" + zone;
  return out;
}

bool IpPrefix::contains(const IpAddress& a) const {
  // An address with a zone matches no prefix, and IPv4 and IPv6 never match each other.
  if (a.v4 != address.v4 || !a.zone.empty()) return false;
  int full = bits / 8, rest = bits % 8;
  for (int i = 0; i < full; ++i)
    if (a.bytes[i] != address.bytes[i]) return false;
  // Needed before the partial byte is read: for a /128, `full` is 16, one past the last byte.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == address.bytes[full];
}

namespace {

std::optional<IpPrefix> parsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = ParseIpAddress(text.substr(0, slash));
  if (!address || !address->zone.empty()) return std::nullopt;
  auto lengthText = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), bits);
  // The length must be all digits, within the family's range and without a leading zero: "/8" and
  // "/0" pass, "/08" and "/8x" do not.
  if (lengthText.empty() || ec != std::errc() || end != lengthText.data() + lengthText.size() || bits < 0 ||
      bits > address->bitLength() || (lengthText.size() > 1 && lengthText[0] == '0'))
    return std::nullopt;
  IpPrefix prefix{*address, bits};
  int full = bits / 8, rest = bits % 8;
  for (int i = full; i < 16; ++i) {
    if (i == full && rest != 0)
      prefix.address.bytes[i] &= static_cast<uint8_t>(0xff << (8 - rest));
    else
      prefix.address.bytes[i] = 0;
  }
  return prefix;
}

}  // namespace

base::Status SetTrustedProxies(const std::vector<std::string>& entries) {
  // Filled privately and published only after the last entry parses, so an error leaves the
  // current list in place.
  auto list = std::make_unique<std::vector<IpPrefix>>();
  for (const auto& raw : entries) {
    auto entry = base::trimAsciiSpace(raw);
    if (entry.empty()) continue;
    if (auto prefix = parsePrefix(entry)) {
      list->push_back(*prefix);
      continue;
    }
    if (auto address = ParseIpAddress(entry)) {
      auto single = address->unmapped();
      single.zone.clear();
      list->push_back(IpPrefix{single, single.bitLength()});
      continue;
    }
    return base::fail("invalid trusted proxy " + config::quote(entry) + ": must be an IP or a CIDR");
  }
  std::lock_guard lock(gInstalledMutex);
  // The release store pairs with the acquire load in isTrustedProxy, so a reader that sees the
  // pointer also sees the filled list.
  gTrusted.store(list.get(), std::memory_order_release);
  gInstalled.push_back(std::move(list));
  return {};
}

bool isTrustedProxy(const IpAddress& address) {
  const auto* list = gTrusted.load(std::memory_order_acquire);
  if (!list || list->empty()) return false;
  auto a = address.unmapped();
  for (const auto& prefix : *list)
    if (prefix.contains(a)) return true;
  return false;
}

std::optional<IpAddress> peerAddr(const http::Request& r) {
  std::string_view host;
  // Without a port to split off, the whole remoteAddr is tried as the address.
  if (!splitHostPort(r.remoteAddr, host)) host = r.remoteAddr;
  auto address = ParseIpAddress(host);
  if (!address) return std::nullopt;
  return address->unmapped();
}

bool IsFromTrustedProxy(const http::Request& r) {
  auto peer = peerAddr(r);
  return peer && isTrustedProxy(*peer);
}

namespace {

// The walk behind GetClientIP: the caller's address, and whether a malformed entry of a
// trusted peer's X-Forwarded-For cut the walk short (the peer's address stands in then).
struct ClientWalk {
  std::string ip;
  bool chainUnreadable = false;
};

ClientWalk walkToClient(const http::Request& r) {
  auto peer = peerAddr(r);
  if (!peer) return {r.remoteAddr};
  if (!isTrustedProxy(*peer)) return {peer->text()};
  // Pieces of every X-Forwarded-For line, walked from the right.
  auto lines = r.header.values("X-Forwarded-For");
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    for (;;) {
      auto comma = rest.rfind(',');
      auto piece = base::trimAsciiSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      auto address = ParseIpAddress(piece);
      if (!address) return {peer->text(), true};
      auto candidate = address->unmapped();
      if (!isTrustedProxy(candidate)) return {candidate.text()};
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return {peer->text()};
}

}  // namespace

std::string GetClientIP(const http::Request& r) { return walkToClient(r).ip; }

bool ForwardedChainUnreadable(const http::Request& r) { return walkToClient(r).chainUnreadable; }

}  // namespace velquor::pipeline
