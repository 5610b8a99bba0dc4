/*
 * Hashes keys to cluster slots and turns raw Redis replies into values the store can act on. While
 * readReply runs, a thread-local pointer tells hiredis's callbacks which arena to append to, and
 * Reply then views the finished tree by index. A reply may arrive over several calls, so the
 * caller must pass the same arena and clear it only once a whole reply has been handled.
 */
#include "engine/redis_reply.h"

#include <hiredis/hiredis.h>

#include <algorithm>

namespace velquor::engine {

uint16_t keySlot(std::string_view key) {
  if (auto open = key.find('{'); open != std::string_view::npos) {
    // An empty tag counts as none: "a{}b" hashes whole, while "x{ab}y" hashes just "ab".
    if (auto close = key.find('}', open + 1); close != std::string_view::npos && close > open + 1)
      key = key.substr(open + 1, close - open - 1);
  }
  uint16_t crc = 0;
  for (unsigned char c : key) {
    crc ^= static_cast<uint16_t>(c) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc % kSlotCount;
}

namespace {

// The arena hiredis's callbacks fill: set around each reader call.
thread_local ReplyArena* tReplyArena = nullptr;

void* addNode(const redisReadTask* task, ReplyArena::Node node) {
  auto& arena = *tReplyArena;
  const auto index = static_cast<uint32_t>(arena.nodes.size());
  arena.nodes.push_back(node);
  if (task->parent) {
    // Handles are index + 1 rather than pointers, so they stay valid when `nodes` grows between
    // callbacks.
    const auto parent = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(task->parent->obj) - 1);
    arena.children[arena.nodes[parent].first + static_cast<uint32_t>(task->idx)] = index;
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(index) + 1);  // never null: null means out of memory
}

redisReplyObjectFunctions kArenaFunctions = {
    [](const redisReadTask* task, char* str, size_t len) -> void* {
      auto& arena = *tReplyArena;
      ReplyArena::Node node;
      node.type = task->type;
      node.textAt = static_cast<uint32_t>(arena.text.size());
      node.textSize = static_cast<uint32_t>(len);
      arena.text.append(str, len);
      return addNode(task, node);
    },
    [](const redisReadTask* task, int elements) -> void* {
      auto& arena = *tReplyArena;
      ReplyArena::Node node;
      node.type = REDIS_REPLY_ARRAY;
      node.first = static_cast<uint32_t>(arena.children.size());
      node.count = static_cast<uint32_t>(std::max(elements, 0));
      // All child places are reserved together before any child is built, so they stay contiguous
      // even when a nested array appends its own.
      arena.children.resize(arena.children.size() + node.count, 0);
      return addNode(task, node);
    },
    [](const redisReadTask* task, long long value) -> void* {
      ReplyArena::Node node;
      node.type = REDIS_REPLY_INTEGER;
      node.integer = value;
      return addNode(task, node);
    },
    [](const redisReadTask* task) -> void* { return addNode(task, ReplyArena::Node{}); },
    [](void*) {},  // the arena is cleared as a whole
};

}  // namespace

redisReader* newReader() {
  redisReader* reader = redisReaderCreate();
  reader->fn = &kArenaFunctions;
  return reader;
}

bool readReply(redisReader* reader, ReplyArena& arena, std::optional<Reply>& reply) {
  void* raw = nullptr;
  tReplyArena = &arena;
  const int got = redisReaderGetReply(reader, &raw);
  tReplyArena = nullptr;
  reply.reset();
  if (got != REDIS_OK) return false;
  // A null `raw` with REDIS_OK means more bytes are needed; the nodes built so far stay in the
  // arena.
  if (raw) reply.emplace(arena, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(raw) - 1));
  return true;
}

bool readDecision(Reply r, int& refusedAt, uint32_t queries, std::vector<usage::SharedState>& states) {
  if (r.type() != REDIS_REPLY_ARRAY || r.size() < 2) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (r[i].type() != REDIS_REPLY_INTEGER) return false;
  const long long refused = r[0].integer();
  const std::size_t asked = r.size() - 2;
  if (refused < 0 || refused > queries) return false;
  // With 3 queries, {2, now, v1, v2} passes: the second query refused, two states follow, and
  // refusedAt becomes 1. {0, now, v1, v2, v3} refuses none and gives -1.
  if (asked != (refused == 0 ? queries : static_cast<std::size_t>(refused))) return false;
  refusedAt = static_cast<int>(refused) - 1;
  // Reached after every check, so a false return leaves the caller's outputs untouched.
  states.clear();
  for (std::size_t i = 2; i < r.size(); ++i) states.push_back({r[i].integer()});
  return true;
}

std::optional<Redirect> parseRedirect(std::string_view error) {
  Redirect redirect;
  if (error.starts_with("MOVED ")) redirect.ask = false;
  else if (error.starts_with("ASK ")) redirect.ask = true;
  else return std::nullopt;
  const auto address = error.substr(error.rfind(' ') + 1);
  // The last colon splits off the port, so a host that contains colons stays whole.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  redirect.host = address.substr(0, colon);
  redirect.port = address.substr(colon + 1);
  return redirect;
}

}  // namespace velquor::engine
