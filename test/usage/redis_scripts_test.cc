// The Redis decision scripts against the in-memory limiters, on a real redis-server
// started by the test: the same sequence of requests at the same times gets the same
// answers, key by key.

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "usage/gcra_limiter.h"
#include "usage/quota_limiter.h"
#include "usage/redis_scripts.h"

namespace velquor::usage {
namespace {

using namespace std::chrono;

class RedisScripts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dirTemplate[] = "/tmp/velquor-redis-XXXXXX";
    dir_ = ::mkdtemp(dirTemplate);
    // A socket in the test's own folder: no TCP port another test could hold.
    socket_ = dir_ + "/redis.sock";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket_.c_str(), "--save", "",
               "--appendonly", "no", "--dir", dir_.c_str(), "--logfile", "", (char*)nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !redis_; ++i) {
      redisContext* c = redisConnectUnix(socket_.c_str());
      if (c && !c->err) redis_ = c;
      else {
        if (c) redisFree(c);
        std::this_thread::sleep_for(25ms);
      }
    }
  }
  static void TearDownTestSuite() {
    if (redis_) redisFree(redis_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_TRUE(redis_) << "redis-server did not start (scripts/bootstrap.sh installs it)";
    command("FLUSHALL");
  }

  static long long command(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    auto* reply = static_cast<redisReply*>(redisvCommand(redis_, format, ap));
    va_end(ap);
    EXPECT_TRUE(reply) << redis_->errstr;
    if (!reply) return -1;
    EXPECT_NE(reply->type, REDIS_REPLY_ERROR) << reply->str;
    long long value = reply->type == REDIS_REPLY_INTEGER ? reply->integer : 0;
    freeReplyObject(reply);
    return value;
  }
  struct Query {
    std::string key;
    bool quota;
    int64_t first, second;
  };
  struct Answer {
    int refusedAt = -2;  // -1: all allowed
    std::vector<long long> values;
  };
  // One run of the decision script over `queries` in order.
  static Answer decide(const std::vector<Query>& queries, const std::string& nowUs) {
    std::vector<std::string> args = {"EVAL", std::string(redis::kDecideScript), std::to_string(queries.size())};
    for (const auto& q : queries) args.push_back(q.key);
    args.push_back(nowUs);
    for (const auto& q : queries) {
      args.push_back(q.quota ? "q" : "g");
      args.push_back(std::to_string(q.first));
      args.push_back(std::to_string(q.second));
    }
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(redis_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    Answer answer;
    EXPECT_TRUE(reply && reply->type == REDIS_REPLY_ARRAY) << (reply && reply->str ? reply->str : "no reply");
    if (reply && reply->type == REDIS_REPLY_ARRAY && reply->elements >= 2) {
      answer.refusedAt = static_cast<int>(reply->element[0]->integer) - 1;
      for (std::size_t i = 2; i < reply->elements; ++i) answer.values.push_back(reply->element[i]->integer);
    }
    if (reply) freeReplyObject(reply);
    return answer;
  }
  static bool gcra(const std::string& key, int64_t tUs, int64_t tauUs, const std::string& nowUs) {
    return decide({{key, false, tUs, tauUs}}, nowUs).refusedAt == -1;
  }
  static bool quota(const std::string& key, int64_t limit) {
    return decide({{key, true, limit, 86400}}, "").refusedAt == -1;
  }

  static inline std::string dir_;
  static inline std::string socket_;
  static inline pid_t pid_ = -1;
  static inline redisContext* redis_ = nullptr;
};

TEST_F(RedisScripts, GcraDecidesAsTheInMemoryLimiterOnTheSameTimes) {
  struct Rule {
    int64_t count;
    nanoseconds window;
    int64_t burst;
  };
  // Emission intervals that are whole microseconds, as the store's clock is.
  const Rule rules[] = {{100, minutes(1), 5}, {10, seconds(1), 5}, {1, hours(1), 5},
                        {5, seconds(2), 5},   {60, minutes(1), 1}, {10, seconds(1), 10}};
  std::mt19937_64 random(7);
  for (const auto& rule : rules) {
    GCRAGlobalLimiterInMemory memory(rule.count, rule.window, rule.burst, hours(1));
    const int64_t tUs = memory.emissionInterval().count() / 1000;
    const int64_t tauUs = memory.burstTolerance().count() / 1000;
    int64_t now = 1'765'800'000'000'000;  // µs since the epoch, a day in December 2025
    int allowed = 0, refused = 0;
    for (int i = 0; i < 400; ++i) {
      // Bursts at one instant, gaps around T, and long idle stretches.
      switch (random() % 8) {
        case 0: case 1: case 2: break;
        case 3: case 4: case 5: now += static_cast<int64_t>(random() % static_cast<uint64_t>(tUs / 3)); break;
        case 6: now += tUs - 1 + static_cast<int64_t>(random() % 3); break;
        default: now += static_cast<int64_t>(random() % static_cast<uint64_t>(tUs * 8)); break;
      }
      const std::string key = "k" + std::to_string(random() % 2);
      const Decision expected = memory.Decide(key, GCRAGlobalLimiterInMemory::Clock::time_point(microseconds(now)));
      const std::string where = "rule " + std::to_string(rule.count) + " per " + std::to_string(rule.window.count()) +
                                " ns burst " + std::to_string(rule.burst) + ", request " + std::to_string(i) +
                                ", key " + key;
      const std::string stored = "velquor:{r" + std::to_string(rule.count) + "b" + std::to_string(rule.burst) + ":" + key + "}";
      auto answer = decide({{stored, false, tUs, tauUs}}, std::to_string(now));
      ASSERT_EQ(answer.refusedAt == -1, expected.allowed) << where;
      // The state the script returns gives the same figures as the limiter's own.
      ASSERT_EQ(answer.values.size(), 1u) << where;
      const Decision got =
          GcraDecision(expected.allowed, microseconds(answer.values[0]), microseconds(tUs), microseconds(tauUs));
      ASSERT_EQ(got.remaining, expected.remaining) << where;
      ASSERT_EQ(got.retryAfter, expected.retryAfter) << where;
      ASSERT_EQ(got.resetAfter, expected.resetAfter) << where;
      (expected.allowed ? allowed : refused)++;
    }
    EXPECT_GT(allowed, 0);
    EXPECT_GT(refused, 0);
  }
}

TEST_F(RedisScripts, GcraBurstAndExpiry) {
  // 100 per minute: six at once, the seventh refused, one more 600 ms later.
  const std::string now = "1765800000000000";
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(gcra("velquor:{r:ip}", 600000, 3000000, now)) << i;
  EXPECT_FALSE(gcra("velquor:{r:ip}", 600000, 3000000, now));
  EXPECT_TRUE(gcra("velquor:{r:ip}", 600000, 3000000, "1765800000600000"));
  // The key lives until its arrival time has passed (3.6 s ahead here), not longer.
  const long long ttl = command("PTTL %s", "velquor:{r:ip}");
  EXPECT_GT(ttl, 3000);
  EXPECT_LE(ttl, 3601);
  // With the server's clock: a fresh key is allowed.
  EXPECT_TRUE(gcra("velquor:{r:other}", 600000, 3000000, ""));
}

TEST_F(RedisScripts, QuotaCountsOnlyWhatItAllows) {
  QuotaLimiterInMemory memory(3);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(quota("velquor:{q:1:caller}", 3), memory.Allow("caller")) << i;
  auto* reply = static_cast<redisReply*>(redisCommand(redis_, "GET %s", "velquor:{q:1:caller}"));
  ASSERT_TRUE(reply && reply->type == REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(reply->str, reply->len), "3");
  freeReplyObject(reply);
  // Another generation of the configuration starts from zero.
  EXPECT_TRUE(quota("velquor:{q:2:caller}", 3));
}

TEST_F(RedisScripts, LimitersAreAskedInOrderUntilTheFirstRefusal) {
  const std::string now = "1765800000000000";
  const Query rate{"velquor:{g:rate:ip}", false, 600000, 3000000};
  const Query quota2{"velquor:{q1:r:quota:ip}", true, 2, 86400};
  const Query last{"velquor:{r:last:ip}", false, 600000, 3000000};
  // Both allow twice: the values are the arrival time ahead of now and the count.
  for (int i = 1; i <= 2; ++i) {
    auto a = decide({rate, quota2, last}, now);
    EXPECT_EQ(a.refusedAt, -1);
    ASSERT_EQ(a.values.size(), 3u);
    EXPECT_EQ(a.values[0], 600000 * i);
    EXPECT_EQ(a.values[1], i);
  }
  // The quota refuses: the rate limit before it has consumed, the limiter after it was not
  // asked, and the quota's count stays.
  auto a = decide({rate, quota2, last}, now);
  EXPECT_EQ(a.refusedAt, 1);
  ASSERT_EQ(a.values.size(), 2u);
  EXPECT_EQ(a.values[0], 1800000);
  EXPECT_EQ(a.values[1], 2);
  // Its third request here: the refused walk did not reach it.
  EXPECT_EQ(decide({last}, now).values.at(0), 1800000);
}

}  // namespace
}  // namespace velquor::usage
