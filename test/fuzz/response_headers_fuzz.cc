// Location and Set-Cookie values from upstreams, mapped into the public URL space.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pipeline/header_shaping.h"

using namespace velquor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const auto target = *http::Url::parse("http://up.internal:9000/base/");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // First line: a Location value; the rest: a Set-Cookie value.
  auto nl = input.find('\n');
  auto location = input.substr(0, nl);
  auto cookie = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  pipeline::PathMapper toPublic = [](std::string_view p) {
    std::string out(p);
    if (out.starts_with("/base")) out.erase(0, 5);
    return "/api" + out;
  };
  auto rewritten = pipeline::rewriteLocation(location, target, "https", "public.example:8443", toPublic);
  if (!rewritten.empty()) {
    // A rewritten value is itself a valid reference that maps again without failing.
    (void)pipeline::rewriteLocation(rewritten, target, "https", "public.example:8443", toPublic);
  }
  (void)pipeline::rewriteSetCookie(cookie, target, toPublic);
  return 0;
}
