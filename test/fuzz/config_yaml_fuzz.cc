// Configuration documents: the strict YAML decoder and the validators must report
// problems, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "config/decode_yaml.h"
#include "config/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velquor::config::GlobalSetup document;
  if (!velquor::config::DecodeYamlStrict(std::string_view(reinterpret_cast<const char*>(data), size), document))
    return 0;
  (void)velquor::config::GatewayConfigParser::Parse(std::move(document), {}, {}, true);
  return 0;
}
