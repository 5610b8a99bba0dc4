/*
 * Reads a certificate and its key from one folder, parses them as a pair and publishes the result
 * through an atomic shared pointer.
 */
#include "process/tls_store.h"

#include "config/read_file_in_root.h"

namespace velquor::process {

base::Result<std::shared_ptr<const engine::TlsCertificate>> LoadX509KeyPairInRoot(std::string_view folder,
                                                                                 std::string_view certName,
                                                                                 std::string_view keyName) {
  auto cert = config::ReadFileInRoot(folder, certName);
  if (!cert.ok()) return base::fail(cert.error().message);
  auto key = config::ReadFileInRoot(folder, keyName);
  if (!key.ok()) return base::fail(key.error().message);
  return engine::loadTlsCertificate(*cert, *key);
}

base::Status Store::LoadFromRoot(std::string_view root, std::string_view certName, std::string_view keyName) {
  auto cert = LoadX509KeyPairInRoot(root, certName, keyName);
  if (!cert) return cert.status();
  // Reached only after both reads and the parse succeed. The release order pairs with the acquire
  // in Load, so a handshake that sees the new pointer also sees a fully built certificate.
  cert_.store(std::move(*cert), std::memory_order_release);
  return {};
}

}  // namespace velquor::process
