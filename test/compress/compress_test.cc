// Accept-Encoding negotiation, the media types compressed, the answer's fields, and the
// encoders: each flush leaves a decodable prefix, and a pooled encoder starts clean.

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compress/encoder.h"
#include "compress/negotiation.h"

namespace velquor::compress {
namespace {

// ---- negotiation ----

std::string chosen(std::vector<std::string_view> values, std::vector<Encoding> offered) {
  http::HeaderMap fields;
  for (auto v : values) fields.add("Accept-Encoding", v);
  auto e = chooseEncoding(fields, offered);
  return e ? std::string(tokenOf(*e)) : "none";
}

TEST(ChooseEncoding, QValuesStarIdentityAndServerPreference) {
  const std::vector<Encoding> all = {Encoding::zstd, Encoding::br, Encoding::gzip};
  const std::vector<Encoding> gzipFirst = {Encoding::gzip, Encoding::br};
  struct Case {
    std::vector<std::string_view> header;
    std::vector<Encoding> offered;
    std::string want;
  } cases[] = {
      {{}, all, "none"},                                     // no Accept-Encoding: send it as it is
      {{""}, all, "none"},                                   // present but empty: identity only
      {{"identity"}, all, "none"},
      {{"gzip"}, all, "gzip"},
      {{"gzip, br"}, all, "br"},                             // equal q: the server's order
      {{"gzip, br"}, gzipFirst, "gzip"},
      {{"gzip, deflate, br, zstd"}, all, "zstd"},            // a browser's list
      {{"br;q=0.5, gzip;q=0.8"}, all, "gzip"},               // the client's q wins over our order
      {{"br;q=0.5", "gzip;q=0.8"}, all, "gzip"},             // over several field lines
      {{"GZIP;Q=0.3 , Br ;q=0.2"}, all, "gzip"},             // no letter case, white space
      {{"x-gzip"}, all, "gzip"},
      {{"*"}, all, "zstd"},
      {{"*;q=0.5, br;q=0"}, all, "zstd"},                    // q=0 refuses br, * takes the rest
      {{"*;q=0.5, zstd;q=0, br;q=0"}, all, "gzip"},
      {{"*;q=0"}, all, "none"},
      {{"gzip;q=0"}, all, "none"},
      {{"gzip;q=0.000"}, all, "none"},
      {{"gzip;q=0.001"}, all, "gzip"},
      {{"gzip;q=1.000"}, all, "gzip"},
      {{"gzip;q=1.5"}, all, "none"},                         // malformed q: the element is ignored
      {{"gzip;q=abc, br"}, all, "br"},
      {{"gzip;q=0.5555"}, all, "none"},
      {{"gzip;level=9"}, all, "gzip"},                       // other parameters are ignored
      {{"deflate, compress"}, all, "none"},                  // unknown codings only
      {{"zstd"}, gzipFirst, "none"},                         // not one the rule offers
      {{"identity;q=1, gzip;q=0.5"}, all, "none"},           // identity ranked above
      {{"identity;q=0.5, gzip"}, all, "gzip"},
      {{"identity;q=0, gzip"}, all, "gzip"},
      {{"gzip;q=0.2, *"}, all, "zstd"},                      // * gives zstd and identity q=1: tie, compress
      {{"gzip;q=0.5, *;q=0.8"}, gzipFirst, "br"},
      {{"gzip, gzip;q=0"}, all, "gzip"},                     // the first mention counts
      {{",, gzip ,"}, all, "gzip"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (auto v : c.header) text += "[" + std::string(v) + "]";
    EXPECT_EQ(chosen(c.header, c.offered), c.want) << text;
  }
}

TEST(CompressibleType, DefaultsListAndNever) {
  const std::vector<std::string> none;
  const std::vector<std::string> listed = {"application/json", "text/*", "text/event-stream", "application/grpc"};
  struct Case {
    std::string_view type;
    bool byDefault;
    bool byList;
  } cases[] = {
      {"application/json", true, true},
      {"application/json; charset=utf-8", true, true},
      {"Application/JSON", true, true},
      {"text/html", true, true},
      {"text/plain;charset=us-ascii", true, true},
      {"text/css", true, true},
      {"application/javascript", true, false},
      {"application/xml", true, false},
      {"image/svg+xml", true, false},
      {"application/problem+json", true, false},
      {"application/atom+xml", true, false},
      {"application/x-ndjson", false, false},
      {"image/png", false, false},
      {"application/octet-stream", false, false},
      {"", false, false},
      {"textual/plain", false, false},                 // text/* is the type "text", not a prefix
      {"text/event-stream", false, false},             // never, even when listed
      {"text/event-stream; charset=utf-8", false, false},
      {"application/grpc", false, false},
      {"application/grpc+json", false, false},         // not taken for a +json type
      {"application/grpc-web+proto", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compressibleType(c.type, none), c.byDefault) << c.type;
    EXPECT_EQ(compressibleType(c.type, listed), c.byList) << c.type;
  }
}

TEST(AnswerFields, VaryMergedETagWeakenedNoTransformSeen) {
  struct VaryCase {
    std::vector<std::string_view> before;
    std::string after;  // all Vary values joined with "|"
  } varies[] = {
      {{}, "Accept-Encoding"},
      {{"Origin"}, "Origin, Accept-Encoding"},
      {{"Origin", "Cookie"}, "Origin, Accept-Encoding|Cookie"},
      {{"accept-encoding"}, "accept-encoding"},
      {{"Origin, Accept-Encoding"}, "Origin, Accept-Encoding"},
      {{"*"}, "*"},
      {{""}, "Accept-Encoding"},
  };
  for (const auto& c : varies) {
    http::HeaderMap fields;
    for (auto v : c.before) fields.add("Vary", v);
    http::mergeVary(fields, "Accept-Encoding");
    std::string joined;
    for (auto v : fields.values("Vary")) joined += (joined.empty() ? "" : "|") + std::string(v);
    EXPECT_EQ(joined, c.after);
  }

  struct TagCase {
    std::string_view before, after;
  } tags[] = {{"\"abc\"", "W/\"abc\""}, {"W/\"abc\"", "W/\"abc\""}, {" \"a b\" ", "W/\"a b\""}, {"junk", "junk"}};
  for (const auto& c : tags) {
    http::HeaderMap fields;
    fields.add("ETag", c.before);
    weakenETag(fields);
    EXPECT_EQ(fields.get("Etag"), c.after);
  }

  http::HeaderMap cc;
  cc.add("Cache-Control", "max-age=60");
  EXPECT_FALSE(forbidsTransform(cc));
  cc.add("Cache-Control", "public, No-Transform");
  EXPECT_TRUE(forbidsTransform(cc));
}

// ---- encoders ----

// Decodes a whole or partial stream; `complete` says whether the stream's end was seen.
std::string decode(Encoding e, std::string_view data, bool& complete) {
  std::string out;
  complete = false;
  switch (e) {
    case Encoding::gzip: {
      z_stream z{};
      EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      char buf[4096];
      int rc;
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_SYNC_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
      } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
      complete = rc == Z_STREAM_END;
      inflateEnd(&z);
      break;
    }
    case Encoding::br: {
      BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      const auto* in = reinterpret_cast<const uint8_t*>(data.data());
      size_t availIn = data.size();
      BrotliDecoderResult rc;
      do {
        uint8_t buf[4096];
        uint8_t* next = buf;
        size_t availOut = sizeof buf;
        rc = BrotliDecoderDecompressStream(s, &availIn, &in, &availOut, &next, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - availOut);
        // A full buffer may come back as "needs more input" with output still held.
      } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || BrotliDecoderHasMoreOutput(s));
      complete = rc == BROTLI_DECODER_RESULT_SUCCESS;
      EXPECT_NE(rc, BROTLI_DECODER_RESULT_ERROR) << BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s));
      BrotliDecoderDestroyInstance(s);
      break;
    }
    case Encoding::zstd: {
      ZSTD_DCtx* d = ZSTD_createDCtx();
      ZSTD_inBuffer in{data.data(), data.size(), 0};
      size_t left = 1;
      while (in.pos < in.size || left != 0) {
        char buf[4096];
        ZSTD_outBuffer o{buf, sizeof buf, 0};
        left = ZSTD_decompressStream(d, &o, &in);
        EXPECT_FALSE(ZSTD_isError(left)) << ZSTD_getErrorName(left);
        if (ZSTD_isError(left)) break;
        out.append(buf, o.pos);
        if (o.pos == 0 && in.pos == in.size) break;
      }
      complete = left == 0;
      ZSTD_freeDCtx(d);
      break;
    }
  }
  return out;
}

std::string jsonish(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i)
    s += "{\"id\":" + std::to_string(i) + ",\"name\":\"user-" + std::to_string(i * 7) + "\"},";
  s.resize(n);
  return s;
}

class EncoderTest : public ::testing::TestWithParam<Encoding> {};

TEST_P(EncoderTest, EachFlushIsDecodableAndTheEndIsComplete) {
  const Encoding e = GetParam();
  const std::string body = jsonish(100000);
  std::string wire, sent;
  {
    EncoderLease enc = leaseEncoder(e);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(enc->start(0));
    // Pieces of varied sizes, some held back (none), most flushed as a stream would be.
    std::size_t at = 0;
    for (std::size_t i = 0, size = 1; at < body.size(); ++i, size = size * 3 % 20011 + 1) {
      const auto piece = std::string_view(body).substr(at, size);
      at += piece.size();
      sent.append(piece);
      const Flush flush = i % 4 == 3 ? Flush::none : Flush::sync;
      ASSERT_TRUE(enc->encode(piece, flush, wire));
      if (flush == Flush::sync) {
        bool complete;
        const std::string decoded = decode(e, wire, complete);
        ASSERT_EQ(decoded.size(), sent.size()) << "after piece " << i;
        ASSERT_TRUE(decoded == sent) << "after piece " << i;
        EXPECT_FALSE(complete);
      }
    }
    ASSERT_TRUE(enc->encode({}, Flush::finish, wire));
  }
  bool complete;
  EXPECT_TRUE(decode(e, wire, complete) == body);
  EXPECT_TRUE(complete);
  EXPECT_LT(wire.size(), body.size() / 3);
}

TEST_P(EncoderTest, APooledEncoderStartsAFreshStream) {
  const Encoding e = GetParam();
  const std::string first = jsonish(5000), second = jsonish(3000) + "tail";
  {
    EncoderLease enc = leaseEncoder(e);
    ASSERT_TRUE(enc->start(first.size()));
    std::string wire;
    // Left unfinished: the next stream must not see any of it.
    ASSERT_TRUE(enc->encode(first, Flush::none, wire));
  }
  const std::size_t idle = idleEncoders(e);
  ASSERT_GE(idle, 1u);
  EncoderLease again = leaseEncoder(e);
  EXPECT_EQ(idleEncoders(e), idle - 1);
  ASSERT_TRUE(again->start(second.size()));
  std::string wire;
  ASSERT_TRUE(again->encode(second, Flush::finish, wire));
  bool complete;
  EXPECT_TRUE(decode(e, wire, complete) == second);
  EXPECT_TRUE(complete);
}

INSTANTIATE_TEST_SUITE_P(Encodings, EncoderTest, ::testing::Values(Encoding::gzip, Encoding::br, Encoding::zstd),
                         [](const auto& info) { return std::string(tokenOf(info.param)); });

}  // namespace
}  // namespace velquor::compress
