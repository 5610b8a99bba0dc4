#include "compress/encoder.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace velquor::compress {
namespace {

constexpr int kGzipLevel = 1;
constexpr int kBrotliQuality = 4;
constexpr int kBrotliWindowBits = 20;
constexpr int kZstdLevel = 3;

// Encoders kept idle per encoding and worker: as many as answers are compressed at once on
// one worker, in the common case. Beyond it an encoder is made and freed per answer.
constexpr std::size_t kMaxIdle = 8;

// Room added to the output per round: the output of a piece is rarely larger than the piece.
std::size_t roomFor(std::size_t in) { return in / 2 + 1024; }

// libbrotli has no way to start a new stream on an old state: each answer creates one. Its
// memory comes from here, blocks of the sizes the last states used, so that a worker that
// compresses with brotli stops going to malloc for it.
class BlockCache {
 public:
  ~BlockCache() {
    for (void* b : blocks_) std::free(b);
  }
  void* take(std::size_t size) {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      if (sizeOf(blocks_[i]) != size) continue;
      void* b = blocks_[i];
      blocks_[i] = blocks_.back();
      blocks_.pop_back();
      bytes_ -= size;
      return payload(b);
    }
    void* b = std::malloc(size + kHeader);
    if (!b) return nullptr;
    *static_cast<std::size_t*>(b) = size;
    return payload(b);
  }
  void give(void* p) {
    if (!p) return;
    void* b = static_cast<char*>(p) - kHeader;
    const std::size_t size = sizeOf(b);
    if (blocks_.size() >= kMaxBlocks || bytes_ + size > kMaxBytes) {
      std::free(b);
      return;
    }
    blocks_.push_back(b);
    bytes_ += size;
  }

  static void* allocate(void* cache, std::size_t size) { return static_cast<BlockCache*>(cache)->take(size); }
  static void release(void* cache, void* p) { static_cast<BlockCache*>(cache)->give(p); }

 private:
  static constexpr std::size_t kHeader = 16;  // keeps malloc's alignment for the payload
  static constexpr std::size_t kMaxBlocks = 64;
  static constexpr std::size_t kMaxBytes = 16u << 20;
  static std::size_t sizeOf(void* b) { return *static_cast<std::size_t*>(b); }
  static void* payload(void* b) { return static_cast<char*>(b) + kHeader; }

  std::vector<void*> blocks_;
  std::size_t bytes_ = 0;
};

class GzipEncoder final : public Encoder {
 public:
  GzipEncoder() {
    // 15 + 16: a 32 KiB window with the gzip wrapper.
    ready_ = deflateInit2(&z_, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipEncoder() override {
    if (ready_) deflateEnd(&z_);
  }
  bool ready() const { return ready_; }
  Encoding encoding() const override { return Encoding::gzip; }

  base::Status start(std::uint64_t) override {
    if (deflateReset(&z_) != Z_OK) return base::fail("gzip: cannot start a stream");
    return {};
  }

  base::Status encode(std::string_view in, Flush flush, std::string& out) override {
    const int mode = flush == Flush::none ? Z_NO_FLUSH : flush == Flush::sync ? Z_SYNC_FLUSH : Z_FINISH;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      const std::size_t had = out.size(), room = roomFor(in.size());
      out.resize(had + room);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + had);
      z_.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&z_, mode);
      out.resize(had + room - z_.avail_out);
      if (rc == Z_STREAM_ERROR) return base::fail("gzip: stream error");
      if (mode == Z_FINISH) {
        if (rc == Z_STREAM_END) return {};
        continue;
      }
      // Room left over means deflate had no more to give for this input.
      if (z_.avail_in == 0 && z_.avail_out != 0) return {};
      if (rc == Z_BUF_ERROR) return {};
    }
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

class BrotliEncoder final : public Encoder {
 public:
  explicit BrotliEncoder(BlockCache& blocks) : blocks_(blocks) {}
  ~BrotliEncoder() override { drop(); }
  Encoding encoding() const override { return Encoding::br; }

  base::Status start(std::uint64_t sizeHint) override {
    drop();
    state_ = BrotliEncoderCreateInstance(&BlockCache::allocate, &BlockCache::release, &blocks_);
    if (!state_) return base::fail("brotli: out of memory");
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, kBrotliQuality);
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_LGWIN, kBrotliWindowBits);
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
    if (sizeHint > 0 && sizeHint < (1u << 30))
      BrotliEncoderSetParameter(state_, BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(sizeHint));
    return {};
  }

  base::Status encode(std::string_view in, Flush flush, std::string& out) override {
    if (!state_) return base::fail("brotli: no stream");
    const BrotliEncoderOperation op = flush == Flush::none   ? BROTLI_OPERATION_PROCESS
                                      : flush == Flush::sync ? BROTLI_OPERATION_FLUSH
                                                             : BROTLI_OPERATION_FINISH;
    const auto* nextIn = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t availIn = in.size();
    for (;;) {
      const std::size_t had = out.size(), room = roomFor(in.size());
      out.resize(had + room);
      auto* nextOut = reinterpret_cast<std::uint8_t*>(out.data() + had);
      std::size_t availOut = room;
      const bool ok = BrotliEncoderCompressStream(state_, op, &availIn, &nextIn, &availOut, &nextOut, nullptr);
      out.resize(had + room - availOut);
      if (!ok) return base::fail("brotli: stream error");
      if (BrotliEncoderHasMoreOutput(state_)) continue;
      if (op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(state_) : availIn == 0) break;
    }
    if (op == BROTLI_OPERATION_FINISH) drop();  // its blocks go back to the cache for the next
    return {};
  }

 private:
  void drop() {
    if (state_) BrotliEncoderDestroyInstance(state_);
    state_ = nullptr;
  }

  BlockCache& blocks_;
  BrotliEncoderState* state_ = nullptr;
};

class ZstdEncoder final : public Encoder {
 public:
  ZstdEncoder() : cctx_(ZSTD_createCCtx()) {
    if (cctx_ && ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, kZstdLevel))) {
      ZSTD_freeCCtx(cctx_);
      cctx_ = nullptr;
    }
  }
  ~ZstdEncoder() override { ZSTD_freeCCtx(cctx_); }
  bool ready() const { return cctx_ != nullptr; }
  Encoding encoding() const override { return Encoding::zstd; }

  base::Status start(std::uint64_t sizeHint) override {
    // The level stays; a known length lets zstd size its tables for it and puts it in the frame.
    if (ZSTD_isError(ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_only)) ||
        ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx_, sizeHint > 0 ? sizeHint : ZSTD_CONTENTSIZE_UNKNOWN)))
      return base::fail("zstd: cannot start a stream");
    return {};
  }

  base::Status encode(std::string_view in, Flush flush, std::string& out) override {
    const ZSTD_EndDirective mode = flush == Flush::none   ? ZSTD_e_continue
                                   : flush == Flush::sync ? ZSTD_e_flush
                                                          : ZSTD_e_end;
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
      const std::size_t had = out.size(), room = roomFor(in.size());
      out.resize(had + room);
      ZSTD_outBuffer output{out.data() + had, room, 0};
      const std::size_t left = ZSTD_compressStream2(cctx_, &output, &input, mode);
      out.resize(had + output.pos);
      if (ZSTD_isError(left)) return base::fail(std::string("zstd: ") + ZSTD_getErrorName(left));
      if (mode == ZSTD_e_continue ? input.pos == input.size : left == 0) return {};
    }
  }

 private:
  ZSTD_CCtx* cctx_;
};

struct Pool {
  BlockCache blocks;  // declared first: outlives the brotli states that allocate from it
  std::array<std::vector<Encoder*>, kEncodingCount> idle;
  Pool() {
    for (auto& list : idle) list.reserve(kMaxIdle);
  }
  ~Pool() {
    for (auto& list : idle)
      for (Encoder* e : list) delete e;
  }
};

Pool& pool() {
  thread_local Pool p;
  return p;
}

Encoder* makeEncoder(Encoding encoding) {
  switch (encoding) {
    case Encoding::gzip: {
      auto* e = new (std::nothrow) GzipEncoder;
      if (e && !e->ready()) {
        delete e;
        return nullptr;
      }
      return e;
    }
    case Encoding::br: return new (std::nothrow) BrotliEncoder(pool().blocks);
    case Encoding::zstd: {
      auto* e = new (std::nothrow) ZstdEncoder;
      if (e && !e->ready()) {
        delete e;
        return nullptr;
      }
      return e;
    }
  }
  return nullptr;
}

}  // namespace

std::string_view tokenOf(Encoding encoding) {
  switch (encoding) {
    case Encoding::zstd: return "zstd";
    case Encoding::br: return "br";
    case Encoding::gzip: return "gzip";
  }
  return {};
}

std::optional<Encoding> encodingNamed(std::string_view token) {
  if (token == "zstd") return Encoding::zstd;
  if (token == "br") return Encoding::br;
  if (token == "gzip") return Encoding::gzip;
  return std::nullopt;
}

void EncoderReturn::operator()(Encoder* encoder) const noexcept {
  if (!encoder) return;
  auto& idle = pool().idle[static_cast<std::size_t>(encoder->encoding())];
  if (idle.size() < kMaxIdle) idle.push_back(encoder);  // within the reserved room: no allocation
  else delete encoder;
}

EncoderLease leaseEncoder(Encoding encoding) {
  auto& idle = pool().idle[static_cast<std::size_t>(encoding)];
  if (!idle.empty()) {
    Encoder* e = idle.back();
    idle.pop_back();
    return EncoderLease(e);
  }
  return EncoderLease(makeEncoder(encoding));
}

std::size_t idleEncoders(Encoding encoding) { return pool().idle[static_cast<std::size_t>(encoding)].size(); }

}  // namespace velquor::compress
