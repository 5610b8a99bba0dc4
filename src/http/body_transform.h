// A change of a proxied answer's body on its way to the client (compression), offered by
// the handler for one forward through ForwardDone::bodyTransform().
//
// The engine asks begin() once the upstream's final head is known and before it goes out.
// When begin() takes the body, every body byte then passes through transform() as it
// arrives from the upstream, and the engine sends what comes out in place of what came in;
// the last call says Step::finish (with the last bytes, or with none once the body ended).
//
//   if (t && t->begin(status, fields, contentLength)) contentLength.reset();  // length unknown
//   ... out = t->transform(piece, Step::flush);  send(*out)           // per upstream read
//   ... out = t->transform({}, Step::finish);  send(*out)
//
// All calls come on the exchange's worker thread. What transform() returns stays valid
// until its next call or until the forward has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/status.h"
#include "http/header_map.h"

namespace velquor::http {

class BodyTransform {
 public:
  enum class Step : std::uint8_t {
    flush,   // everything given so far must be in the output (a stream's piece goes out now)
    finish,  // the body ended with these bytes
  };

  virtual ~BodyTransform() = default;
  // The final head: its status, its fields as the upstream sent them (the transform may
  // change them), and the body's length when the upstream declared one. True when the body
  // will be transformed: the fields then say so, and the body's length is no longer known.
  // False leaves the body as it is; the transform may still have added a field (Vary).
  virtual bool begin(int status, HeaderMap& fields, std::optional<std::uint64_t> contentLength) = 0;
  // The output for `in`, the next bytes of the body. An error ends the answer (the client
  // is cut off: the bytes it already has cannot be taken back).
  virtual base::Result<std::string_view> transform(std::string_view in, Step step) = 0;
};

}  // namespace velquor::http
