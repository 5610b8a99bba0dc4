// URL parsing and path escaping: unescaping what escapePath produced gives the path back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)velquor::http::Url::parse(input);
  std::string decoded;
  if (velquor::base::percentDecode(input, decoded)) {
    std::string again;
    if (!velquor::base::percentDecode(velquor::http::escapePath(decoded), again) || again != decoded) std::abort();
  }
  return 0;
}
