// An incoming HTTP request as the request flow sees it: engine-neutral, no Boost.
#pragma once

#include <cstdint>
#include <string>

#include "http/header_map.h"

namespace velquor::http {

struct Request {
  std::string method;
  std::string target;     // request-target as received
  std::string path;       // decoded path
  std::string rawPath;    // escaped path as received when it differs from escapePath(path), else empty
  std::string rawQuery;   // query without "?"
  HeaderMap header;       // without Host; canonical names
  std::string host;       // Host header (or authority of an absolute target)
  std::string remoteAddr; // "ip:port", IPv6 as "[ip]:port"
  bool tls = false;
  int64_t contentLength = -1;  // declared length, -1 when unknown (chunked)
  unsigned version = 11;       // 10 or 11 (HTTP/1.x), 20 for HTTP/2

  // Set by the engine when the client went away; checked by the proxy.
  bool canceled = false;
  // The whole body, for handlers that asked the engine to read it (Handler::bodyLimit).
  std::string body;

  void clear() {
    method.clear(); target.clear(); path.clear(); rawPath.clear(); rawQuery.clear();
    header.clear(); host.clear(); remoteAddr.clear();
    tls = false; contentLength = -1; version = 11; canceled = false;
    body.clear();
  }
};

}  // namespace velquor::http
