// The compression rule of a route applied to one answer: what the request accepts is read
// before the request goes upstream, the rest is decided when the answer's head comes.
//
// An answer is compressed when its status is 2xx (not 204 or 206), it is no HEAD answer,
// it carries no Content-Encoding, Content-Range or Cache-Control: no-transform, its type is
// one the rule lists (never an event stream or gRPC), its declared length (if any) reaches
// MinBytes, and the client accepts one of the rule's encodings. Such an answer loses its
// Content-Length and Accept-Ranges, gains Content-Encoding, and its ETag turns weak; every
// answer that would have been compressed for another client says Vary: Accept-Encoding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compress/encoder.h"
#include "config/model.h"
#include "http/body_transform.h"
#include "http/request.h"

namespace velquor::pipeline {

class ResponseCompressor final : public http::BodyTransform {
 public:
  // Takes what the request says (method, Accept-Encoding): call it before the header rule
  // may remove fields from the request. `requestId` names the request in the log and must
  // outlive the answer.
  void prepare(const config::CompressionRule& rule, const http::Request& request, std::string_view requestId);
  bool prepared() const { return rule_ != nullptr; }
  // The request is over: the encoder, if any, goes back to the worker's pool.
  void clear();

  bool begin(int status, http::HeaderMap& fields, std::optional<std::uint64_t> contentLength) override;
  base::Result<std::string_view> transform(std::string_view in, Step step) override;

  // The encoding the client's Accept-Encoding chose among the rule's (for tests).
  std::optional<compress::Encoding> chosen() const { return chosen_; }

 private:
  // Whether the answer is one the rule compresses, whatever the client accepts.
  bool eligible(int status, const http::HeaderMap& fields, std::optional<std::uint64_t> contentLength) const;
  void logFailure(std::string_view what, std::string_view error) const;

  const config::CompressionRule* rule_ = nullptr;
  std::optional<compress::Encoding> chosen_;
  bool skipRequest_ = false;  // HEAD, or a gRPC call
  std::string_view requestId_;
  compress::EncoderLease encoder_;
  std::string out_;  // the output of the last transform(); keeps its capacity with the context
};

// The encodings of a rule in its order of preference; an empty list means zstd, br, gzip.
// Returns how many of `out` are set.
std::size_t offeredEncodings(const config::CompressionRule& rule,
                             std::array<compress::Encoding, compress::kEncodingCount>& out);

}  // namespace velquor::pipeline
