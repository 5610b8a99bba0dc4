// The IP access rule of a route.
#include "pipeline/ip_access.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "pipeline/request_flow.h"

namespace velquor::pipeline {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// "192.0.2.7", "10.0.0.0/8", "2001:db8::/32", as validation admits them (the prefix length
// in decimal, no larger than the address's bit length); stored masked and unmapped.
std::optional<IpPrefix> parseEntry(std::string_view text) {
  std::string_view addressText = text;
  std::optional<int> bits;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addressText = text.substr(0, slash);
    auto digits = text.substr(slash + 1);
    int value = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0) return std::nullopt;
    bits = value;
  }
  auto address = ParseIpAddress(addressText);
  if (!address || !address->zone.empty()) return std::nullopt;
  IpPrefix prefix{*address, bits.value_or(address->bitLength())};
  if (prefix.bits > address->bitLength()) return std::nullopt;
  const bool mapped =
      !address->v4 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address->bytes.begin());
  if (mapped && prefix.bits >= 96) {
    prefix.address = address->unmapped();
    prefix.bits -= 96;
  }
  const int full = prefix.bits / 8, rest = prefix.bits % 8;
  for (int i = full; i < 16; ++i) {
    if (i == full && rest != 0) prefix.address.bytes[i] &= static_cast<uint8_t>(0xff << (8 - rest));
    else prefix.address.bytes[i] = 0;
  }
  return prefix;
}

bool anyContains(const std::vector<IpPrefix>& prefixes, const IpAddress& address) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const IpPrefix& p) { return p.contains(address); });
}

}  // namespace

IpAccessList IpAccessList::compile(const config::IPAccessRule& rule) {
  IpAccessList out;
  // Validation refuses an entry that does not parse; were one to slip through, an Allow
  // list made of nothing but such entries still refuses every address.
  out.hasAllow_ = !rule.Allow.empty();
  for (const auto& entry : rule.Allow)
    if (auto prefix = parseEntry(entry)) out.allow_.push_back(*prefix);
  for (const auto& entry : rule.Deny)
    if (auto prefix = parseEntry(entry)) out.deny_.push_back(*prefix);
  return out;
}

bool IpAccessList::admits(const IpAddress& address) const {
  IpAddress a = address.unmapped();
  a.zone.clear();
  if (anyContains(deny_, a)) return false;
  return !hasAllow_ || anyContains(allow_, a);
}

bool IpAccessList::admits(std::string_view clientIp) const {
  auto address = ParseIpAddress(clientIp);
  if (!address) return !hasAllow_;
  return admits(*address);
}

bool GatewayService::admitByAddress(RequestCtx* ctx) {
  if (!ctx->edge_->ipAccess) return true;
  const IpAccessList& list = ctx->edge_->ipAccessList;
  // A trusted proxy's chain that could not be read names no caller: the proxy's own
  // address must not pass an Allow list in the caller's place.
  const bool unknownCaller = list.hasAllow() && ForwardedChainUnreadable(*ctx->r);
  if (!unknownCaller && list.admits(ctx->Event->CallerIP)) return true;
  ctx->reject(403, "FORBIDDEN");
  endRequest(ctx);
  return false;
}

}  // namespace velquor::pipeline
