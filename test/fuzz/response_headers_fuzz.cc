// Location and Set-Cookie values from upstreams, mapped into the public URL space.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/url/parse.hpp>

#include "pipeline/header_shaping.h"
#include "pipeline/response_rewrite.h"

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
    // A rewritten value is itself a valid reference, and one without an authority never
    // gains one (a path starting with "//" would send the client to another host).
    auto before = boost::urls::parse_uri_reference(location);
    auto after = boost::urls::parse_uri_reference(rewritten);
    if (!before || !after) __builtin_trap();
    if (!before->has_authority() && after->has_authority()) __builtin_trap();
    (void)pipeline::rewriteLocation(rewritten, target, "https", "public.example:8443", toPublic);
  }
  (void)pipeline::rewriteSetCookie(cookie, target, toPublic);
  return 0;
}
