/*
 * Splits URL text into parts and reads host and port back out of the stored authority. Url::parse
 * lower-cases the scheme, which portOrDefault relies on, and decodes the path, which escapePath
 * encodes again for sending. QueryValue works on the raw query, which is still encoded.
 */
#include "http/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url_view.hpp>

namespace velquor::http {

std::string Url::hostname() const {
  std::string_view h = host;
  // The bracket is tested first because an IPv6 address holds colons itself: "[::1]:8443" gives
  // "::1".
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::port() const {
  std::string_view h = host;
  auto close = h.rfind(']');
  auto colon = h.rfind(':');
  // A last colon before the closing bracket belongs to the address, so "[::1]" has no port.
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return {};
  return std::string(h.substr(colon + 1));
}

std::string Url::portOrDefault() const {
  auto p = port();
  if (!p.empty()) return p;
  return scheme == "https" ? "443" : "80";
}

base::Result<Url> Url::parse(std::string_view text) {
  // Relative references are accepted too and leave scheme and host empty.
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return base::fail(r.error().message());
  const boost::urls::url_view& v = *r;
  Url u;
  u.scheme = std::string(v.scheme());
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  u.host = std::string(v.encoded_host_and_port());
  u.path = std::string(v.path());
  u.rawQuery = std::string(v.encoded_query());
  return u;
}

namespace {
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // "%" is not kept, so text that is already escaped gets escaped twice: "%20" becomes "%2520".
    if (keepInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view name) {
  auto params = boost::urls::parse_query(rawQuery);
  if (!params) return std::nullopt;
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (const auto& param : *params) {
    if (param.key.decode(form) != name) continue;
    // A parameter without "=" is present but empty, unlike the nullopt for a missing one.
    if (!param.has_value) return std::string();
    return param.value.decode(form);
  }
  return std::nullopt;
}

}  // namespace velquor::http
