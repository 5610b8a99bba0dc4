#include "process/tls_store.h"

#include "config/read_file_in_root.h"

namespace velquor::process {

std::shared_ptr<const engine::TlsCertificate> LoadX509KeyPairInRoot(std::string_view folder, std::string_view certName,
                                                                  std::string_view keyName, std::string& error) {
  auto cert = config::ReadFileInRoot(folder, certName);
  if (!cert.ok()) {
    error = cert.error;
    return nullptr;
  }
  auto key = config::ReadFileInRoot(folder, keyName);
  if (!key.ok()) {
    error = key.error;
    return nullptr;
  }
  return engine::loadTlsCertificate(cert.bytes, key.bytes, error);
}

std::string Store::LoadFromRoot(std::string_view root, std::string_view certName, std::string_view keyName) {
  std::string error;
  auto cert = LoadX509KeyPairInRoot(root, certName, keyName, error);
  if (!cert) return error;
  cert_.store(std::move(cert), std::memory_order_release);
  return {};
}

}  // namespace velquor::process
