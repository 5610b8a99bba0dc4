// Streaming compressors for answer bodies: zstd (libzstd), br (libbrotli) and gzip (zlib),
// each kept by the worker that used it and reused for the next answer.
//
//   compress::EncoderLease enc = compress::leaseEncoder(compress::Encoding::gzip);
//   if (!enc || !enc->start(knownLength)) ...;            // no memory: send it as it is
//   enc->encode(piece, compress::Flush::sync, out);       // out: everything so far, decodable
//   enc->encode({}, compress::Flush::finish, out);        // the stream's end
//
// Levels are fixed for streaming speed: gzip 1 (nginx's default), brotli quality 4 with a
// 1 MiB window, zstd 3 (its default). A lease gives its encoder back to the pool of the
// thread that ends it: take and end each lease on the same worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace velquor::compress {

enum class Encoding : std::uint8_t { zstd, br, gzip };
inline constexpr std::size_t kEncodingCount = 3;

// The content-coding token: "zstd", "br", "gzip".
std::string_view tokenOf(Encoding encoding);
// The encoding of a lower-case token; nullopt for any other.
std::optional<Encoding> encodingNamed(std::string_view token);

enum class Flush : std::uint8_t {
  none,    // the output may hold bytes back for better compression
  sync,    // everything given so far is in the output, decodable on its own
  finish,  // the stream ends
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Begins a new stream; `sizeHint` is the body's length when known (0: unknown).
  virtual base::Status start(std::uint64_t sizeHint) = 0;
  // Compresses `in` and appends the output to `out` (which keeps its capacity).
  virtual base::Status encode(std::string_view in, Flush flush, std::string& out) = 0;
  virtual Encoding encoding() const = 0;
};

// Gives an encoder back to the pool of the worker that leased it.
struct EncoderReturn {
  void operator()(Encoder* encoder) const noexcept;
};
using EncoderLease = std::unique_ptr<Encoder, EncoderReturn>;

// An encoder from this thread's pool, or a new one; empty when none can be made.
EncoderLease leaseEncoder(Encoding encoding);

// Encoders idle in this thread's pool (for tests).
std::size_t idleEncoders(Encoding encoding);

}  // namespace velquor::compress
