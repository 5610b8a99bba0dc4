// The reverse proxies' rewrite hook: points the outbound copy of a request at the upstream.
#pragma once

#include <string>
#include <string_view>

#include "http/reverse_proxy.h"
#include "http/url.h"

namespace velquor::pipeline {

// Sets the outbound URL from `target` (its path joined with the inbound path, the queries
// joined with "&"), the Host (the upstream's, or the client's when `preserveHost`), and
// the X-Forwarded-For / -Host / -Proto headers.
void rewriteRequest(const http::Url& target, bool preserveHost, http::ProxyRequest& pr);

// Host part of a "host:port" remote address (IPv6 without brackets); false when it does
// not split.
bool splitHostPort(std::string_view address, std::string_view& host);

}  // namespace velquor::pipeline
