#include "base/digest.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/text.h"

namespace velquor::base {
namespace {

std::string digestHex(const EVP_MD* kind, std::string_view data, std::size_t bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Fails only when the library cannot allocate; an empty text is never a valid digest.
  if (EVP_Digest(data.data(), data.size(), digest, &size, kind, nullptr) != 1) return {};
  std::string out;
  appendHex(out, digest, std::min<std::size_t>(bytes, size));
  return out;
}

}  // namespace

std::string sha256Hex(std::string_view data, std::size_t bytes) { return digestHex(EVP_sha256(), data, bytes); }

std::string sha1Hex(std::string_view data) { return digestHex(EVP_sha1(), data, EVP_MAX_MD_SIZE); }

}  // namespace velquor::base
