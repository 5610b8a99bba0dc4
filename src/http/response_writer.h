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

#include "http/header_map.h"

namespace velquor::http {

struct WriteResult {
  std::size_t written = 0;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap& header() = 0;
  virtual void writeHeader(int code) = 0;
  virtual WriteResult write(std::string_view data) = 0;
  virtual ResponseWriter* unwrap() { return nullptr; }
};

}  // namespace velquor::http
