// Request and response heads: building a request from its parsed head, status lines, Date,
// and the hop-by-hop fields a proxy removes.
#pragma once

#include <string>
#include <string_view>

#include "engine/engine_internal.h"
#include "engine/message_parser.h"
#include "http/header_map.h"
#include "http/request.h"

namespace velquor::engine {

// Completes `r` from a parsed request head whose fields the parser wrote into `r.header`.
// False when the request is malformed or ambiguous (smuggling guards: one framing header
// in one plain form, one Host).
// `remoteAddr` is the client's formatEndpoint(), made once per connection.
bool buildRequest(const RequestParser& parser, bool tls, std::string_view remoteAddr, http::Request& r);

// Fills the path, raw path and query of `r` from a request-target ("*", origin or absolute
// form; the authority of an absolute one becomes the host). False when it is malformed.
bool splitTarget(std::string_view target, http::Request& r);

// "ip:port", IPv6 as "[ip]:port".
std::string formatEndpoint(const tcp::endpoint& peer);

// Reason phrase for a status line: the standard one, "Status" for a code without one.
std::string_view statusLineReason(int code);
// The current time as a Date value ("Sun, 06 Nov 1994 08:49:37 GMT"); the text is cached
// per thread for the second, and stays valid until the thread's next call.
std::string_view currentHttpDate();
// True when the comma-separated `list` holds `token` (case-insensitive).
bool headerHasToken(std::string_view list, std::string_view token);
// True for hop-by-hop header names (RFC 7230 6.1, plus Proxy-Connection and Keep-Alive).
bool isHopByHop(std::string_view canonicalName);
// Removes hop-by-hop headers and those named in Connection.
void removeHopByHop(http::HeaderMap& h);

}  // namespace velquor::engine
