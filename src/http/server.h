// A listener of HTTP requests, engine-neutral; the engine builds it (engine/engine.h).
#pragma once

#include <chrono>
#include <string>

#include "base/status.h"

namespace velquor::http {

class Server {
 public:
  virtual ~Server() = default;
  // Binds and listens ("listen tcp host:port: ..." when it cannot).
  virtual base::Status listen() = 0;
  // Stops accepting, closes idle connections, lets running exchanges finish and closes
  // their connections afterwards; at the deadline everything still open is closed.
  // Returns false when the deadline passed first.
  virtual bool shutdown(std::chrono::steady_clock::time_point deadline) = 0;
  // Address the listener is bound to ("host:port"), for port 0.
  virtual std::string boundAddress() const = 0;
};

}  // namespace velquor::http
