// The decisions of the limiters kept on Redis, as one server-side script: a decision is
// one atomic script run, so replicas sharing the server decide as one limiter would.
//
// Times are whole microseconds since the Unix epoch (Redis runs Lua on doubles, exact
// to 2^53: nanoseconds would not fit, microseconds do for centuries). The emission
// interval and the burst tolerance are given in microseconds, truncated.
#pragma once

#include <cstdint>
#include <string_view>

namespace velquor::usage::redis {

// Asks the limiters of a request in order; each one that allows records the request, the
// first refusal records nothing and stops the walk.
//   KEYS[i]           the key of query i (limiter and caller)
//   ARGV[1]           the current time in µs, or "" for the server's clock (replicas share it)
//   ARGV[3i-1 .. 3i+1] query i: "g", T µs, τ µs (GCRA) or "q", limit, seconds kept (quota)
// GCRA: the key holds the theoretical arrival time and expires once that time has passed,
// when it would behave like a new key anyway. Quota: the key counts the allowed requests.
// Returns {refused, now, v1, v2, ...}: `refused` the 1-based index of the refusing query or
// 0, then the time used, then for each query asked its arrival time ahead of now (GCRA) or
// its count (quota) afterwards.
inline constexpr std::string_view kDecideScript = R"lua(
local now
if ARGV[1] ~= '' then
  now = tonumber(ARGV[1])
else
  local t = redis.call('TIME')
  now = tonumber(t[1]) * 1000000 + tonumber(t[2])
end
local out = {0, now}
for i = 1, #KEYS do
  local a = tonumber(ARGV[3 * i])
  local b = tonumber(ARGV[3 * i + 1])
  local held = tonumber(redis.call('GET', KEYS[i]) or '0')
  if ARGV[3 * i - 1] == 'g' then
    local base = held
    if base < now then base = now end
    local candidate = base + a
    if now < candidate - b - a then
      out[1] = i
      out[#out + 1] = held - now
      return out
    end
    redis.call('SET', KEYS[i], string.format('%.0f', candidate), 'PX', math.floor((candidate - now) / 1000) + 1)
    out[#out + 1] = candidate - now
  else
    if held >= a then
      out[1] = i
      out[#out + 1] = held
      return out
    end
    redis.call('SET', KEYS[i], held + 1, 'EX', b)
    out[#out + 1] = held + 1
  end
end
return out
)lua";

// How long a quota key is kept after its last allowed request: quotas have no window,
// but keys of callers gone for this long (and of configurations replaced long ago) must
// not fill the server.
inline constexpr int64_t kQuotaKeySeconds = 90 * 24 * 3600;

}  // namespace velquor::usage::redis
