// One forward, request to the upstream and answer back, for both client protocols.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/client_side.h"
#include "http/exchange.h"
#include "http/response_writer.h"
#include "http/reverse_proxy.h"

namespace velquor::engine {

struct UpstreamConn;

// Pieces of the forward shared by the HTTP/1.1 and HTTP/2 upstream sides.
// Appends the request-target of `out`: its escaped path and query.
void appendRequestUri(const http::OutboundRequest& out, std::string& target);
// Whether the client's request asks for trailers ("TE: trailers").
bool askedForTrailers(const http::Request& in);
// Removes the trailer fields that must not be passed on; returns `trailers`.
const http::HeaderMap& forwardableTrailers(http::HeaderMap& trailers);
// Passes an interim answer such as 103 on with its own fields.
void queueInterimResponse(http::ResponseWriter& w, const http::HeaderMap& fields, int code);
// Passes the final head on: the upstream's fields (moved out of client.forward.responseHeader)
// without hop-by-hop ones, with the framing the client's protocol allows. Returns that framing.
// `complete`: the upstream's message ended with its head (an HTTP/2 client then gets one
// HEADERS frame, as gRPC's trailers-only answers need).
EngineWriter::Framing passResponseHead(ClientSide& client, http::ResponseWriter& w, int code,
                                       std::optional<uint64_t> contentLength, bool complete = false);
// A parse or framing error, as opposed to a failed connection or a peer that went away.
bool isProtocolError(const error_code& ec);

// Fills client.forward.out from the client's request through the proxy's rewrite; true
// when the request asks for a protocol switch.
bool prepareOutbound(ClientSide& client, const http::ReverseProxy& proxy);
// Relays a switched protocol (WebSocket and the like) until either side closes.
awaitable<void> tunnel(Http1Client& client, UpstreamConn& up);

// Runs one forward: request to the upstream, answer back to the client. Returns false when
// the exchange was aborted after the response had begun. `done`, when given, places a
// hashed request and hears which endpoint served it.
awaitable<bool> runForward(ClientSide& client, const http::ReverseProxy& proxy, http::ResponseWriter& w,
                           http::ForwardDone* done = nullptr);

}  // namespace velquor::engine
