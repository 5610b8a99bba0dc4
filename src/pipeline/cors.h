// The compiled form of a CORS rule, built once when the gate is built: the allowed origins
// as an exact list and one-label wildcards, the methods and headers a preflight may ask
// for, and the header values the answers carry. Questions about a request allocate nothing.
//
//   auto cors = CorsPolicy::compile(rule);        // AllowOrigins [https://*.example.com]
//   cors.allowsOrigin("https://a.example.com");   // true
//   cors.allowsOrigin("https://a.b.example.com"); // false: the wildcard is one label
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/model.h"
#include "http/header_map.h"
#include "http/request.h"

namespace velquor::pipeline {

class CorsPolicy {
 public:
  static CorsPolicy compile(const config::CORSRule& rule);

  // `origin` as the Origin header carries it. Scheme and host compare case-insensitively,
  // the port exactly; a default port in the rule (:443 for https, :80 for http) is
  // dropped, as browsers never send one. "https://*.example.com" stands for exactly one
  // label of letters, digits and hyphens in place of the "*"; "*" allows every origin.
  bool allowsOrigin(std::string_view origin) const;
  // A preflight's Access-Control-Request-Method, compared exactly (methods are
  // case-sensitive); GET, HEAD and POST always, as browsers take them anyway; "*" allows
  // any.
  bool allowsMethod(std::string_view method) const;
  // One name of a preflight's Access-Control-Request-Headers: in AllowHeaders
  // (case-insensitively), any under "*", and the CORS-safelisted request headers
  // (Accept, Accept-Language, Content-Language, Content-Type) always.
  bool allowsHeader(std::string_view name) const;

  // Access-Control-Allow-Origin for an allowed `origin`: the origin itself, "*" only for
  // a rule that allows every origin without credentials.
  std::string_view allowOriginValue(std::string_view origin) const {
    return anyOrigin_ && !credentials_ ? std::string_view("*") : origin;
  }
  // Access-Control-Allow-Methods for an allowed `method`.
  std::string_view allowMethodsValue(std::string_view method) const {
    return anyMethod_ ? method : std::string_view(allowMethods_);
  }
  bool credentials() const { return credentials_; }
  // Empty when the rule does not say.
  const std::string& exposeHeaders() const { return exposeHeaders_; }
  const std::string& maxAge() const { return maxAge_; }

 private:
  // "https://*.example.com:8443" as "https://" and ".example.com:8443", lower-cased.
  struct Wildcard {
    std::string scheme;
    std::string tail;
  };
  std::vector<std::string> exact_;  // scheme://host[:port], scheme and host lower-cased
  std::vector<Wildcard> wildcards_;
  bool anyOrigin_ = false;
  std::vector<std::string> methods_;
  bool anyMethod_ = false;
  std::string allowMethods_;  // the methods joined with ", "
  std::vector<std::string> headers_;
  bool anyHeader_ = false;
  bool credentials_ = false;
  std::string exposeHeaders_;
  std::string maxAge_;
};

// An OPTIONS request carrying Origin and Access-Control-Request-Method. An OPTIONS without
// them is an ordinary request.
bool isCorsPreflight(const http::Request& request);


}  // namespace velquor::pipeline
