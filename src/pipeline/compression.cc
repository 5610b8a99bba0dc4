#include "pipeline/compression.h"

#include "base/text.h"
#include "compress/negotiation.h"
#include "log/log.h"

namespace velquor::pipeline {

namespace {

constexpr std::int64_t kDefaultMinBytes = 1024;
// A context that once compressed a large piece does not keep that much memory for good.
constexpr std::size_t kMaxKeptOutput = 256 * 1024;

}  // namespace

std::size_t offeredEncodings(const config::CompressionRule& rule,
                             std::array<compress::Encoding, compress::kEncodingCount>& out) {
  if (rule.Encodings.empty()) {
    out = {compress::Encoding::zstd, compress::Encoding::br, compress::Encoding::gzip};
    return out.size();
  }
  std::size_t n = 0;
  for (const auto& name : rule.Encodings)
    if (auto e = compress::encodingNamed(name); e && n < out.size()) out[n++] = *e;
  return n;
}

void ResponseCompressor::prepare(const config::CompressionRule& rule, const http::Request& request,
                                 std::string_view requestId) {
  rule_ = &rule;
  requestId_ = requestId;
  const std::string_view type = request.header.get("Content-Type");
  constexpr std::string_view kGrpc = "application/grpc";
  const bool grpc = type.size() >= kGrpc.size() && base::asciiIEquals(type.substr(0, kGrpc.size()), kGrpc);
  skipRequest_ = request.method == "HEAD" || grpc;
  chosen_.reset();
  if (skipRequest_) return;
  std::array<compress::Encoding, compress::kEncodingCount> offered;
  const std::size_t n = offeredEncodings(rule, offered);
  chosen_ = compress::chooseEncoding(request.header, std::span(offered.data(), n));
}

void ResponseCompressor::clear() {
  encoder_.reset();
  rule_ = nullptr;
  chosen_.reset();
  skipRequest_ = false;
  requestId_ = {};
  out_.clear();
  if (out_.capacity() > kMaxKeptOutput) std::string().swap(out_);
}

bool ResponseCompressor::eligible(int status, const http::HeaderMap& fields,
                                  std::optional<std::uint64_t> contentLength) const {
  if (!rule_ || skipRequest_) return false;
  if (status < 200 || status > 299 || status == 204 || status == 206) return false;
  if (contentLength && *contentLength == 0) return false;
  if (!fields.get("Content-Encoding").empty() || fields.has("Content-Range") || compress::forbidsTransform(fields))
    return false;
  if (!compress::compressibleType(fields.get("Content-Type"), rule_->ContentTypes)) return false;
  const std::int64_t minBytes = rule_->MinBytes.value_or(kDefaultMinBytes);
  return !contentLength || *contentLength >= static_cast<std::uint64_t>(minBytes);
}

bool ResponseCompressor::begin(int status, http::HeaderMap& fields, std::optional<std::uint64_t> contentLength) {
  if (!eligible(status, fields, contentLength)) return false;
  // Another client may get this answer encoded: caches keep the two apart.
  http::mergeVary(fields, "Accept-Encoding");
  if (!chosen_) return false;
  encoder_ = compress::leaseEncoder(*chosen_);
  if (!encoder_) {
    logFailure("no encoder", "out of memory");
    return false;
  }
  if (auto started = encoder_->start(contentLength.value_or(0)); !started) {
    logFailure("encoder did not start", started.error());
    encoder_.reset();
    return false;
  }
  fields.del("Content-Length");
  fields.del("Accept-Ranges");  // ranges of the encoded body are not served
  fields.setCanonical("Content-Encoding", compress::tokenOf(*chosen_));
  compress::weakenETag(fields);
  return true;
}

base::Result<std::string_view> ResponseCompressor::transform(std::string_view in, Step step) {
  out_.clear();
  if (!encoder_) return base::fail("compression: no stream");
  const auto flush = step == Step::flush ? compress::Flush::sync : compress::Flush::finish;
  if (auto encoded = encoder_->encode(in, flush, out_); !encoded) {
    logFailure("compression failed", encoded.error());
    encoder_.reset();
    return base::fail(encoded.error());
  }
  if (step == Step::finish) encoder_.reset();  // back to the pool for the next answer at once
  return std::string_view(out_);
}

void ResponseCompressor::logFailure(std::string_view what, std::string_view error) const {
  log::GetLog("Request").With("velquor_request_id", requestId_).error(what, {{"error", error}});
}

}  // namespace velquor::pipeline
