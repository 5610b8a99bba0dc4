// The decisions of the limiters kept on Redis, as server-side scripts: each decision is
// one atomic script run, so replicas sharing the server decide as one limiter would.
//
// Times are whole microseconds since the Unix epoch (Redis runs Lua on doubles, exact
// to 2^53: nanoseconds would not fit, microseconds do for centuries). The emission
// interval and the burst tolerance are given in microseconds, truncated.
#pragma once

#include <string_view>

namespace velquor::usage::redis {

// GCRA, the same arithmetic as the in-memory rate limiter: the key holds the theoretical
// arrival time; a refused request changes nothing; the key expires once that time has
// passed, when it would behave like a new one anyway.
//   KEYS[1]  the caller's key
//   ARGV[1]  emission interval T, µs
//   ARGV[2]  burst tolerance τ, µs
//   ARGV[3]  the current time in µs, or "" for the server's clock (replicas share it)
// Returns 1 (allowed) or 0 (refused).
inline constexpr std::string_view kGcraScript = R"lua(
local T = tonumber(ARGV[1])
local tau = tonumber(ARGV[2])
local now
if ARGV[3] ~= '' then
  now = tonumber(ARGV[3])
else
  local t = redis.call('TIME')
  now = tonumber(t[1]) * 1000000 + tonumber(t[2])
end
local tat = tonumber(redis.call('GET', KEYS[1]) or '0')
local base = tat
if base < now then base = now end
local candidate = base + T
if now < candidate - tau - T then return 0 end
redis.call('SET', KEYS[1], string.format('%.0f', candidate), 'PX', math.floor((candidate - now) / 1000) + 1)
return 1
)lua";

// A quota: the key counts the allowed requests; a refused request is not counted.
//   KEYS[1]  the caller's key (of one configuration generation)
//   ARGV[1]  the limit
//   ARGV[2]  seconds a key is kept after its last use
// Returns 1 (allowed) or 0 (refused).
inline constexpr std::string_view kQuotaScript = R"lua(
local count = tonumber(redis.call('GET', KEYS[1]) or '0')
if count >= tonumber(ARGV[1]) then return 0 end
redis.call('INCR', KEYS[1])
redis.call('EXPIRE', KEYS[1], tonumber(ARGV[2]))
return 1
)lua";

}  // namespace velquor::usage::redis
