// The gateway listener's certificate, replaceable at any time without a lock: every TLS
// handshake asks the store for whatever certificate was stored last.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace velquor::process {

// Reads a PEM certificate chain and its private key from inside `folder` and parses them;
// a failure when a file cannot be read or the pair does not parse or match.
base::Result<std::shared_ptr<const engine::TlsCertificate>> LoadX509KeyPairInRoot(std::string_view folder,
                                                                                 std::string_view certName,
                                                                                 std::string_view keyName);

class Store {
 public:
  // Loads and parses the pair; on success it replaces the current certificate in one atomic
  // store, on failure the current one stays.
  base::Status LoadFromRoot(std::string_view root, std::string_view certName, std::string_view keyName);
  std::shared_ptr<const engine::TlsCertificate> Load() const { return cert_.load(std::memory_order_acquire); }
  // The listener's per-handshake callback.
  std::shared_ptr<const engine::TlsCertificate> GetCertificate() const { return Load(); }

 private:
  std::atomic<std::shared_ptr<const engine::TlsCertificate>> cert_;
};


}  // namespace velquor::process
