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
  const std::string id(pe->event.VelquorRequestID);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  releasePooledEvent(pe);
  // Hyphens at 9, 14, 19, 24 (1-based); '7' 15th; the variant digit 20th.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  const long long ms = std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

TEST(RequestId, IdsOfOneMillisecondShareTheTimePartAndDifferInTheRest) {
  std::set<std::string> ids;
  std::string first;
  for (int i = 0; i < 10000; ++i) {
    PooledEvent pe;
    pe.genRequestID();
    std::string id(pe.event.VelquorRequestID);
    if (i == 0) first = id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 10000u);
  PooledEvent a, b;
  a.genRequestID();
  b.genRequestID();
  const std::string x(a.event.VelquorRequestID), y(b.event.VelquorRequestID);
  if (x.substr(0, 13) == y.substr(0, 13)) {  // same millisecond
    EXPECT_EQ(x.substr(0, 15), y.substr(0, 15));
    EXPECT_NE(x.substr(15), y.substr(15));
  }
}

}  // namespace
}  // namespace velquor::accesslog
