/*
 * Checks the request ID that acquirePooledEvent assigns and genRequestID builds from the event's
 * timestamp. One test brackets the time in an ID between two clock readings, the other fixes the
 * timestamp and requires thousands of IDs to differ in their remaining digits.
 */
#include "accesslog/request_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

namespace velquor::accesslog {
namespace {

TEST(RequestId, IsAUuidVersion7WithTheTimeInFront) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  PooledEvent* pe = acquirePooledEvent();
  // Copied out because the event goes back to the pool before the checks run.
  const std::string id(pe->event.VelquorRequestID);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  releasePooledEvent(pe);
  // Hyphens at 9, 14, 19, 24 (1-based); '7' 15th; the variant digit 20th.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // Joins the first 8 and the next 4 hex digits, skipping the hyphen at index 8: 12 digits make
  // the 48-bit millisecond count.
  const long long ms = std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

TEST(RequestId, IdsOfOneMillisecondShareTheTimePartAndDifferInTheRest) {
  // The event's timestamp is the clock the id is made from: one millisecond for all of them.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(0x0193A1B2C3D4LL));
  std::set<std::string> randomParts;
  for (int i = 0; i < 10000; ++i) {
    PooledEvent pe;
    pe.event.Timestamp = t;
    pe.genRequestID();
    const std::string id(pe.event.VelquorRequestID);
    ASSERT_EQ(id.substr(0, 15), "0193a1b2-c3d4-7") << "48-bit millisecond, big-endian, then the version";
    randomParts.insert(id.substr(15));
  }
  EXPECT_EQ(randomParts.size(), 10000u) << "the random part tells ids of one millisecond apart";
}

}  // namespace
}  // namespace velquor::accesslog
