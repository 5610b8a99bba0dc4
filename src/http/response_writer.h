// Response writer handed to request handlers: set headers, then a status, then body bytes.
//
// writeHeader() with a final status fixes the head; informational statuses (1xx other than
// 101) may come before it. write() sends body bytes, writing status 200 first when no final
// status was written. Writers can wrap other writers; unwrap() returns the wrapped one so that
// the engine can still reach its own writer (to flush streamed bodies or take over the
// connection) through any number of wrappers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"
#include "http/header_map.h"

namespace velquor::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap& header() = 0;
  virtual void writeHeader(int code) = 0;
  // Fails when the status allows no body (204, 304, 1xx, a HEAD request's answer keeps
  // its length but sends nothing) and `data` is not empty; nothing is written then.
  virtual base::Status write(std::string_view data) = 0;
  virtual ResponseWriter* unwrap() { return nullptr; }
};

// The whole body of a gateway's own answer. A status that allows no body takes none: that
// is the status's rule, not a failure to report.
inline void writeLocalBody(ResponseWriter& w, std::string_view body) {
  [[maybe_unused]] auto written = w.write(body);
}

}  // namespace velquor::http
