// Configuration documents: the strict YAML decoder must report problems, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/decode_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velquor::config::GlobalSetup document;
  (void)velquor::config::DecodeYamlStrict(std::string_view(reinterpret_cast<const char*>(data), size), document);
  return 0;
}
