// The pure parts of the usage store's Redis client: key slots, replies read into an arena,
// decisions and redirections.

#include "engine/redis_reply.h"

#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include <memory>

namespace velquor::engine {
namespace {

TEST(RedisReply, KeySlots) {
  EXPECT_EQ(keySlot("123456789"), 0x31C3);  // the CRC16 check value
  EXPECT_EQ(keySlot(""), 0);
  const std::pair<const char*, const char*> sameSlot[] = {
      {"{user1000}.following", "user1000"},  // the hash tag decides
      {"foo{}{bar}", "foo{}{bar}"},          // an empty first tag: the whole key
      {"foo{{bar}}zap", "{bar"},             // the tag ends at the first '}'
      {"velquor:{b:r:ab}", "b:r:ab"},
  };
  for (const auto& [key, hashed] : sameSlot) EXPECT_EQ(keySlot(key), keySlot(hashed)) << key;
  EXPECT_LT(keySlot("anything at all"), kSlotCount);
}

class Replies : public ::testing::Test {
 protected:
  std::optional<Reply> feed(std::string_view bytes) {
    EXPECT_EQ(redisReaderFeed(reader_.get(), bytes.data(), bytes.size()), REDIS_OK);
    std::optional<Reply> reply;
    ok_ = readReply(reader_.get(), arena_, reply);
    return reply;
  }
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader_{newReader(), redisReaderFree};
  ReplyArena arena_;
  bool ok_ = true;
};

TEST_F(Replies, DecisionsOfEveryShape) {
  struct Case {
    const char* resp;
    uint32_t queries;
    bool valid;
    int refusedAt;
    std::vector<long long> states;
  };
  const Case cases[] = {
      {"*4\r\n:0\r\n:1700\r\n:5\r\n:6\r\n", 2, true, -1, {5, 6}},  // both allowed, a state each
      {"*3\r\n:1\r\n:1700\r\n:9\r\n", 2, true, 0, {9}},             // the first refused: one state
      {"*3\r\n:0\r\n:1700\r\n:9\r\n", 2, false, -1, {}},            // a state missing
      {"*3\r\n:3\r\n:1700\r\n:9\r\n", 2, false, -1, {}},            // refused past the queries
      {"*3\r\n:0\r\n$2\r\nno\r\n:9\r\n", 1, false, -1, {}},         // not all integers
      {"$2\r\nok\r\n", 1, false, -1, {}},                           // not an array
      {"-NOSCRIPT No matching script\r\n", 1, false, -1, {}},
  };
  for (const auto& c : cases) {
    auto reply = feed(c.resp);
    ASSERT_TRUE(ok_ && reply) << c.resp;
    int refusedAt = -1;
    std::vector<usage::SharedState> states;
    EXPECT_EQ(readDecision(*reply, refusedAt, c.queries, states), c.valid) << c.resp;
    if (c.valid) {
      EXPECT_EQ(refusedAt, c.refusedAt) << c.resp;
      std::vector<long long> values;
      for (const auto& s : states) values.push_back(s.value);
      EXPECT_EQ(values, c.states) << c.resp;
    }
    arena_.clear();
  }
}

TEST_F(Replies, PartialNestedAndMalformedStreams) {
  EXPECT_FALSE(feed("*2\r\n*2\r\n:1\r\n"));  // not whole yet
  EXPECT_TRUE(ok_);
  auto reply = feed("$3\r\nabc\r\n:7\r\n");
  ASSERT_TRUE(ok_ && reply);
  ASSERT_EQ(reply->type(), REDIS_REPLY_ARRAY);
  ASSERT_EQ(reply->size(), 2u);
  EXPECT_EQ((*reply)[0][1].text(), "abc");
  EXPECT_EQ((*reply)[1].integer(), 7);
  arena_.clear();
  feed("?what\r\n");
  EXPECT_FALSE(ok_);
}

TEST(RedisReply, Redirections) {
  auto moved = parseRedirect("MOVED 3999 127.0.0.1:6381");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->ask);
  EXPECT_EQ(moved->host, "127.0.0.1");
  EXPECT_EQ(moved->port, "6381");
  auto ask = parseRedirect("ASK 3999 :6381");
  ASSERT_TRUE(ask);
  EXPECT_TRUE(ask->ask);
  EXPECT_EQ(ask->host, "") << "a node that does not know its own name";
  auto v6 = parseRedirect("MOVED 1 ::1:7000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "7000");
  EXPECT_FALSE(parseRedirect("ERR unknown command"));
  EXPECT_FALSE(parseRedirect("MOVED 1 nowhere"));
}

}  // namespace
}  // namespace velquor::engine
