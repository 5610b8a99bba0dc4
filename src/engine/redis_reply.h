// The pure parts of talking to Redis: cluster key slots, replies read into an arena (no heap
// object per element), a decision's reply, and MOVED/ASK redirections.
#pragma once

#include <hiredis/read.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usage/shared_store.h"

namespace velquor::engine {

inline constexpr uint16_t kSlotCount = 16384;

// The cluster's key slot: CRC16 (XMODEM) of the hash tag, or of the whole key without one.
uint16_t keySlot(std::string_view key);

// Replies are built by hiredis's reader into the arena of the connection being read, and the
// arena is cleared after each reply is handled: a reply costs no allocation once the arena
// has grown.
struct ReplyArena {
  struct Node {
    int type = REDIS_REPLY_NIL;
    long long integer = 0;
    uint32_t textAt = 0, textSize = 0;  // in `text`
    uint32_t first = 0, count = 0;      // children, in `children`
  };
  std::vector<Node> nodes;
  std::vector<uint32_t> children;
  std::string text;

  void clear() {
    nodes.clear();
    children.clear();
    text.clear();
  }
};

// One element of a reply in an arena.
class Reply {
 public:
  Reply(const ReplyArena& arena, uint32_t index) : arena_(&arena), node_(&arena.nodes[index]) {}
  int type() const { return node_->type; }
  long long integer() const { return node_->integer; }
  std::string_view text() const { return std::string_view(arena_->text).substr(node_->textAt, node_->textSize); }
  std::size_t size() const { return node_->count; }
  Reply operator[](std::size_t i) const { return Reply(*arena_, arena_->children[node_->first + i]); }

 private:
  const ReplyArena* arena_;
  const ReplyArena::Node* node_;
};

// A reader that builds its replies into arenas (free it with redisReaderFree).
redisReader* newReader();
// The next whole reply of what `reader` was fed, built into `arena` (unset when none is
// complete yet). False when the stream is malformed (reader->errstr says how).
bool readReply(redisReader* reader, ReplyArena& arena, std::optional<Reply>& reply);

// Reads the reply to a decision of `queries` queries: {refused, now, v1, ...}; false when
// it has another shape (one state per query asked, a refusal among them).
bool readDecision(Reply r, int& refusedAt, uint32_t queries, std::vector<usage::SharedState>& states);

// "MOVED <slot> <host>:<port>" or "ASK <slot> <host>:<port>"; the host may be empty (the
// node does not know its own name). Views into `error`.
struct Redirect {
  bool ask = false;
  std::string_view host;
  std::string_view port;
};
std::optional<Redirect> parseRedirect(std::string_view error);

}  // namespace velquor::engine
