// Configuration documents sent to the live-configuration API: decoding must report
// problems, never crash, and what decodes encodes and decodes again to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/decode_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velquor::config::GlobalSetup document;
  if (velquor::config::DecodeJsonDocument(std::string_view(reinterpret_cast<const char*>(data), size), document))
    return 0;
  if (velquor::config::CheckJsonEncodable(document)) return 0;
  velquor::config::GlobalSetup again;
  if (velquor::config::DecodeJsonDocument(velquor::config::EncodeJsonDocument(document), again) || !(again == document))
    std::abort();
  return 0;
}
