// The access-log sink that writes each event as one JSON line to standard output.
#pragma once

#include <mutex>
#include <string>

#include "accesslog/sink_runner.h"

namespace velquor::accesslog {

class StdoutSink : public EventSink {
 public:
  // `fd` is borrowed and never closed; it stays blocking for everyone else.
  explicit StdoutSink(int fd = 1);
  ~StdoutSink() override;
  StdoutSink(const StdoutSink&) = delete;
  StdoutSink& operator=(const StdoutSink&) = delete;

  base::Status Close(Deadline deadline) override;
  std::string Name() const override;
  // One buffer per batch, written under the lock so batches never interleave; gives up
  // with an error when the output does not take it all by `deadline`.
  base::Status Write(Deadline deadline, const EventBatch& batch) override;

 private:
  enum class Mode { Direct, PrivateNonblocking, Socket, Chunked };

  base::Status writeAll(Deadline deadline, const std::string& buf);

  std::mutex mu_;
  int fd_;
  int writeFd_;  // fd_, or a non-blocking description of the same pipe of our own
  Mode mode_ = Mode::Direct;
};

}  // namespace velquor::accesslog
