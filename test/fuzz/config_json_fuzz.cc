// Configuration documents sent to the live-configuration API: decoding and validation must
// report problems, never crash, and what decodes encodes and decodes again to the same
// document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "config/decode_json.h"
#include "config/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velquor::config::GlobalSetup document;
  if (!velquor::config::DecodeJsonDocument(std::string_view(reinterpret_cast<const char*>(data), size), document))
    return 0;
  if (velquor::config::CheckJsonEncodable(document)) {
    // Entries without a value are noted while decoding; encoded, they become empty records.
    velquor::config::GlobalSetup expected = document;
    expected.emptyEntries.clear();
    velquor::config::GlobalSetup again;
    if (!velquor::config::DecodeJsonDocument(velquor::config::EncodeJsonDocument(expected), again) ||
        !(again == expected))
      std::abort();
  }
  (void)velquor::config::GatewayConfigParser::Parse(std::move(document), {}, {}, true);
  return 0;
}
