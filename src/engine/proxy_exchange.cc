// One proxied exchange: the client's request goes to the upstream, the answer comes back,
// bodies streamed in both directions through fixed-size relay buffers.

#include <sys/socket.h>

#include <optional>

#include "engine/engine_internal.h"
#include "engine/http2_client.h"
#include "engine/session.h"
#include "engine/upstream_pool.h"
#include "http/reverse_proxy.h"
#include "http/url.h"

namespace velquor::engine {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The upstream's response head is held to the same bound as a client's request head.
constexpr std::uint32_t kMaxUpstreamHeaderBytes = 64 * 1024;
// Interim (1xx) answers passed on before the final one; an upstream sending more is broken.
constexpr int kMaxInterimResponses = 16;

}  // namespace

// A parse or framing error, as opposed to a failed connection or a peer that went away
// (a message cut short by the end of the stream).
bool isProtocolError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
         ec != bhttp::error::partial_message;
}

namespace {


bool isUpgradeRequest(const http::Request& in) {
  if (!in.header.has("Upgrade")) return false;
  bool upgrade = false;
  in.header.forEachValue("Connection", [&](std::string_view v) { upgrade = upgrade || headerHasToken(v, "upgrade"); });
  return upgrade;
}

}  // namespace

// Appends the request-target: the escaped path (the client's own escaping while it still
// encodes the path) and the query.
void appendRequestUri(const http::OutboundRequest& out, std::string& head) {
  const std::size_t start = head.size();
  std::string decoded;
  if (!out.rawPath.empty() && http::unescapePath(out.rawPath, decoded) && decoded == out.path) head += out.rawPath;
  else head += http::escapePath(out.path);
  if (head.size() == start || (head[start] != '/' && std::string_view(head).substr(start) != "*")) head.insert(start, 1, '/');
  if (!out.rawQuery.empty()) {
    head.push_back('?');
    head += out.rawQuery;
  }
}

namespace {


void requestHead(const http::Request& in, const http::OutboundRequest& out, bool sentContentLength, std::string& head) {
  head.clear();
  head.reserve(256 + out.header.size() * 48);
  head += in.method;
  head.push_back(' ');
  appendRequestUri(out, head);
  head += " HTTP/1.1\r\nHost: ";
  head += out.hostHeader.empty() ? out.host : out.hostHeader;
  head += "\r\n";
  for (const auto& f : out.header.fields()) {
    if (f.name == "Content-Length" || f.name == "Transfer-Encoding" || f.name == "Host") continue;
    head += f.name;
    head += ": ";
    head += f.value;
    head += "\r\n";
  }
  if (in.contentLength > 0 || (in.contentLength == 0 && sentContentLength)) {
    head += "Content-Length: ";
    head += std::to_string(in.contentLength);
    head += "\r\n";
  } else if (in.contentLength < 0) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  head += "\r\n";
}

constexpr auto kWatchAfter = std::chrono::milliseconds(100);

// The exchanges of one worker that wait for their upstream; a ticker starts the watch of
// those that have waited long enough.
class WaitingExchanges {
 public:
  static WaitingExchanges& forThisThread() {
    thread_local WaitingExchanges list;
    return list;
  }

  void add(ClientWatch* w, const asio::any_io_executor& ex) {
    w->since = std::chrono::steady_clock::now();
    w->prev = tail_;
    w->next = nullptr;
    if (tail_) tail_->next = w;
    else head_ = w;
    tail_ = w;
    w->listed = true;
    if (!ticker_) ticker_ = std::make_unique<asio::steady_timer>(ex);
    if (!ticking_) tick();
  }

  void remove(ClientWatch* w) {
    if (!w->listed) return;
    if (w->prev) w->prev->next = w->next;
    else head_ = w->next;
    if (w->next) w->next->prev = w->prev;
    else tail_ = w->prev;
    w->prev = w->next = nullptr;
    w->listed = false;
  }

 private:
  void tick() {
    ticking_ = true;
    ticker_->expires_after(kWatchAfter);
    ticker_->async_wait([this](error_code ec) {
      ticking_ = false;
      if (ec) return;
      auto due = std::chrono::steady_clock::now() - kWatchAfter;
      // Oldest first: stop at the first one that has not waited long enough.
      while (head_ && head_->since <= due) {
        ClientWatch* w = head_;
        remove(w);
        w->start();
      }
      if (head_) tick();
    });
  }

  ClientWatch* head_ = nullptr;
  ClientWatch* tail_ = nullptr;
  std::unique_ptr<asio::steady_timer> ticker_;
  bool ticking_ = false;
};

}  // namespace

void ClientWatch::enlist() { WaitingExchanges::forThisThread().add(this, client_.stream.get_executor()); }
void ClientWatch::delist() { WaitingExchanges::forThisThread().remove(this); }

void ClientWatch::start() {
  if (active_ || gone_) return;
  active_ = true;
  signal_.expires_at(std::chrono::steady_clock::time_point::max());
  client_.stream.lowest().async_wait(tcp::socket::wait_read, [this](error_code ec) {
    active_ = false;
    // Cancelled by stop() leaves the socket open; closed under us (the server's shutdown
    // deadline) means the client is gone as well.
    const bool gone = ec == asio::error::operation_aborted ? !client_.stream.lowest().is_open() : peerClosed();
    if (gone) {
      gone_ = true;
      client_.cutUpstream();
    }
    signal_.cancel();
  });
}

bool ClientWatch::peerClosed() {
  char b;
  ssize_t n = ::recv(client_.stream.lowest().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n == 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

namespace {

// Copies bytes one way until either side stops, then closes both: the other direction's
// read or write then ends too.
awaitable<void> pump(AnyStream& from, AnyStream& to) {
  struct CloseBoth {
    AnyStream& a;
    AnyStream& b;
    ~CloseBoth() {
      a.close();
      b.close();
    }
  } closeBoth{from, to};
  RelayBuffer chunk;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(chunk.data(), chunk.size()), kTuple);
    if (rec) co_return;
    auto [wec, m] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), kTuple);
    if (wec) co_return;
  }
}

// Relays a switched protocol (WebSocket and the like) until either side closes.
awaitable<void> tunnel(Http1Client& client, UpstreamConn& up) {
  // Bytes that arrived behind the heads belong to the new protocol.
  if (up.buffer.size()) {
    auto [ec, n] = co_await asio::async_write(client.stream, up.buffer.data(), kTuple);
    if (ec) co_return;
    up.buffer.consume(up.buffer.size());
  }
  if (client.buffer.size()) {
    auto [ec, n] = co_await asio::async_write(up.stream, client.buffer.data(), kTuple);
    if (ec) co_return;
    client.buffer.consume(client.buffer.size());
  }
  // Both directions end before the tunnel does, also when one of them throws (the other is
  // then cancelled).
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(up.stream, client.stream) && pump(client.stream, up.stream));
}

}  // namespace

bool askedForTrailers(const http::Request& in) {
  bool asked = false;
  in.header.forEachValue("Te", [&](std::string_view v) { asked = asked || headerHasToken(v, "trailers"); });
  return asked;
}

// Trailer fields that may be passed on: framing, routing, content and hop-by-hop fields
// never are.
const http::HeaderMap& forwardableTrailers(http::HeaderMap& trailers) {
  if (trailers.empty()) return trailers;
  removeHopByHop(trailers);
  trailers.eraseIf([](const http::HeaderField& f) {
    return f.name == "Content-Length" || f.name == "Content-Type" || f.name == "Content-Encoding" ||
           f.name == "Content-Range" || f.name == "Host";
  });
  return trailers;
}

namespace {


struct Failure {
  std::string message;
  bool retryable = false;  // a reused connection failed before anything was exchanged
};

// Fills the outbound request from the client's and serialises its head into
// client.forward.head. Returns whether the request asks for a protocol switch.
bool prepareOutbound(ClientSide& client, const http::ReverseProxy& proxy) {
  http::Request& in = client.request;
  http::OutboundRequest& out = client.forward.out;
  out.scheme.clear();
  out.host.clear();
  out.path = in.path;
  out.rawPath = in.rawPath;
  out.rawQuery = in.rawQuery;
  out.hostHeader = in.host;
  out.header = in.header;
  const bool upgrade = isUpgradeRequest(in);
  std::string upgradeTo = upgrade ? std::string(in.header.get("Upgrade")) : std::string();
  const bool sentContentLength = in.header.has("Content-Length");
  removeHopByHop(out.header);
  client.forward.responseTrailers.clear();
  // A client that asks for trailers gets them passed on, so the upstream is asked too.
  client.trailersAsked = askedForTrailers(in);
  if (client.trailersAsked) out.header.set("Te", "trailers");
  for (auto name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) out.header.del(name);
  // The gateway answers "100 Continue" itself once the upstream is reachable.
  out.header.del("Expect");
  http::ProxyRequest pr{in, out};
  proxy.rewrite(pr);
  if (upgrade) {
    out.header.set("Connection", "Upgrade");
    out.header.set("Upgrade", upgradeTo);
  }
  requestHead(in, out, sentContentLength, client.forward.head);
  return upgrade;
}

// Relays the rest of the client's request body to the upstream (chunked again when it came
// chunked). `bodySent` tells whether any body byte went out. An error reading from the
// client is returned in `clientError` (the client's side failed); one writing to the
// upstream becomes `failure`.
awaitable<void> relayRequestBody(ClientSide& client, UpstreamConn& conn, bool& bodySent, error_code& clientError,
                                 Failure& failure) {
  RelayBuffer chunk;
  const bool chunked = client.request.contentLength < 0;
  while (!client.bodyDone()) {
    std::size_t got = 0;
    if (auto rec = co_await client.readBody(chunk.data(), chunk.size(), got)) {
      clientError = rec;
      co_return;
    }
    if (got == 0) continue;
    bodySent = true;
    char line[24];
    int len = chunked ? std::snprintf(line, sizeof line, "%zx\r\n", got) : 0;
    std::array<asio::const_buffer, 3> bufs{asio::buffer(line, static_cast<std::size_t>(len)),
                                           asio::buffer(chunk.data(), got), asio::buffer("\r\n", chunked ? 2 : 0)};
    auto [wec, wn] = co_await asio::async_write(conn.stream, bufs, kTuple);
    if (wec) {
      failure = {"write request body: " + wec.message(), false};
      co_return;
    }
  }
  if (chunked) {
    auto [wec, wn] = co_await asio::async_write(conn.stream, asio::buffer("0\r\n\r\n", 5), kTuple);
    if (wec) failure = {"write request body: " + wec.message(), false};
  }
}

}  // namespace

void queueInterimResponse(http::ResponseWriter& w, const http::HeaderMap& fields, int code) {
  auto saved = w.header();
  for (const auto& f : fields.fields()) w.header().addCanonical(f.name, f.value);
  w.writeHeader(code);
  w.header() = std::move(saved);
}

EngineWriter::Framing passResponseHead(ClientSide& client, http::ResponseWriter& w, int code,
                                       std::optional<uint64_t> contentLength, bool complete) {
  auto& headers = w.header();
  for (const auto& f : client.forward.responseHeader.fields()) headers.addCanonical(f.name, f.value);
  client.forward.responseHeader.clear();
  std::string upgradeHeader = code == 101 ? std::string(headers.get("Upgrade")) : std::string();
  removeHopByHop(headers);

  EngineWriter::Framing framing;
  int64_t length = -1;
  if (code == 101) {
    framing = EngineWriter::Framing::Upgrade;
    headers.set("Connection", "Upgrade");
    headers.set("Upgrade", upgradeHeader);
  } else if (contentLength) {
    framing = EngineWriter::Framing::ContentLength;
    length = static_cast<int64_t>(*contentLength);
  } else if (client.request.method == "HEAD" || code == 204 || code == 304 || (complete && !client.http1())) {
    framing = EngineWriter::Framing::NoBody;
  } else if (complete) {
    framing = EngineWriter::Framing::ContentLength;
    length = 0;
  } else {
    framing = client.request.version != 10 ? EngineWriter::Framing::Chunked : EngineWriter::Framing::CloseDelimited;
  }
  client.beginResponse(framing, length);
  w.writeHeader(code);
  return framing;
}

void ClientSide::cutUpstream() {
  request.canceled = true;
  if (upstream) upstream->stream.close();
  if (upstreamStream) upstreamStream->cancel();
}

namespace {

// Reads the upstream's response head into client.forward.response, passing informational
// answers on as they come, while the client is watched for going away.
awaitable<void> readResponseHead(ClientSide& client, UpstreamConn& conn, http::ResponseWriter& w, bool upgrade,
                                 bool bodySent, Failure& failure) {
  http::Request& in = client.request;
  std::optional<ResponseParser>& response = client.forward.response;
  // Over HTTP/2 the connection tells of a client that goes away by itself.
  std::optional<ClientWatch> watch;
  if (auto* h1 = client.http1(); h1 && !upgrade) {
    watch.emplace(*h1);
    watch->enlist();
  }
  bool receivedAny = false;
  for (int interim = 0;; ++interim) {
    if (interim > kMaxInterimResponses) {
      failure = {"read response: too many interim responses", false};
      break;
    }
    response.emplace(client.forward.responseHeader, kMaxUpstreamHeaderBytes);
    if (in.method == "HEAD") response->skip(true);
    if (auto ec = co_await readHead(conn.stream, conn.buffer, *response)) {
      failure = {in.canceled ? "context canceled" : "read response: " + ec.message(),
                 conn.reused && !bodySent && !receivedAny && !in.canceled};
      break;
    }
    receivedAny = true;
    const int code = response->status();
    if (code < 100 || code >= 200 || code == 101) break;
    if (code == 100) continue;
    queueInterimResponse(w, client.forward.responseHeader, code);
    if (auto fec = co_await client.flushResponse()) {
      in.canceled = true;
      failure = {"client went away", false};
      break;
    }
  }
  if (!watch) co_return;
  co_await watch->stop();
  if (watch->clientGone()) {
    in.canceled = true;
    failure = {"context canceled", false};
  }
}

}  // namespace

awaitable<bool> runForward(ClientSide& client, const http::ReverseProxy& proxy, http::ResponseWriter& w) {
  auto& transport = static_cast<TransportImpl&>(proxy.transport());
  http::Request& in = client.request;
  http::OutboundRequest& out = client.forward.out;
  const bool upgrade = prepareOutbound(client, proxy);

  auto fail = [&](const std::string& message, bool malformedRequest = false) {
    http::ProxyError err{in.canceled, message, malformedRequest};
    client.keepAlive = client.keepAlive && client.bodyDone();
    proxy.handleError(w, in, err);
  };

  std::unique_ptr<UpstreamConn> conn;
  std::optional<ResponseParser>& response = client.forward.response;
  bool bodySent = false;
  bool retryOnNewConnection = false;
  for (int attempt = 0;; ++attempt) {
    std::string error;
    // A protocol switch needs a connection of its own: it never goes over HTTP/2. A stream
    // the upstream refused is tried again on a new connection.
    std::shared_ptr<Http2Upstream> multiplexed;
    // Only an upstream that chose HTTP/2 has a connection to share: the HTTP/1.1 path pays
    // one atomic load for it.
    if (!upgrade && !retryOnNewConnection && transport.speaksHttp2()) {
      multiplexed = transport.takeHttp2(out.scheme, out.host);
      if (!multiplexed) multiplexed = co_await transport.joinHttp2Dial(out.scheme, out.host);
    }
    if (!multiplexed) {
      conn = transport.takeIdle(client.executor(), out.scheme, out.host);
      if (!conn) conn = co_await transport.dial(out.scheme, out.host, !upgrade, error);
      if (conn && conn->http2) multiplexed = transport.adoptHttp2(std::move(conn));
    }
    if (multiplexed) {
      Http2ForwardFailure failure;
      if (!co_await forwardOverHttp2(client, *multiplexed, w, failure)) co_return false;
      if (failure.message.empty()) co_return true;
      if (failure.retryable && attempt == 0) {
        retryOnNewConnection = true;
        continue;
      }
      if (failure.clientError) client.keepAlive = false;
      fail(failure.message, failure.malformedRequest);
      co_return true;
    }
    client.upstream = conn.get();
    if (!conn) {
      fail(error);
      co_return true;
    }
    if (in.canceled) {  // the client went away while the connection was made
      client.upstream = nullptr, transport.discard(std::move(conn));
      fail("context canceled");
      co_return true;
    }
    Failure failure;
    // Request head and body.
    if (client.expectContinue && !client.bodyDone()) {
      client.expectContinue = false;
      if (auto ec = co_await client.sendContinue()) {
        in.canceled = true;
        client.upstream = nullptr, transport.discard(std::move(conn));
        fail("client went away: " + ec.message());
        co_return true;
      }
    }
    {
      auto [ec, n] = co_await asio::async_write(conn->stream, asio::buffer(client.forward.head), kTuple);
      if (ec) failure = {"write request: " + ec.message(), conn->reused && !bodySent};
    }
    if (failure.message.empty() && !client.bodyDone()) {
      error_code clientError;
      co_await relayRequestBody(client, *conn, bodySent, clientError, failure);
      if (clientError) {
        // The upstream never sees the end of this request: its connection is dropped.
        client.keepAlive = false;
        client.upstream = nullptr, transport.discard(std::move(conn));
        const bool malformed = isProtocolError(clientError);
        if (!malformed) in.canceled = true;
        fail("reading request body: " + clientError.message(), malformed);
        co_return true;
      }
    }
    if (failure.message.empty()) co_await readResponseHead(client, *conn, w, upgrade, bodySent, failure);

    if (failure.message.empty()) break;
    client.upstream = nullptr, transport.discard(std::move(conn));
    if (failure.retryable && attempt == 0) continue;
    client.keepAlive = client.keepAlive && client.bodyDone();
    fail(failure.message);
    co_return true;
  }

  // The upstream answered: pass its head on.
  const int code = response->status();
  if (code == 101 && !client.http1()) {
    client.upstream = nullptr, transport.discard(std::move(conn));
    fail("upstream switched protocols on an HTTP/2 request");
    co_return true;
  }
  std::optional<uint64_t> length;
  if (auto cl = response->content_length()) length = *cl;
  const EngineWriter::Framing framing = passResponseHead(client, w, code, length);

  if (code == 101) {
    auto fec = co_await client.flushResponse();
    client.keepAlive = false;
    if (!fec) co_await tunnel(*client.http1(), *conn);
    client.upstream = nullptr, transport.discard(std::move(conn));
    co_return true;
  }

  // Body. The head goes out with the first bytes when they are already here, else at once
  // so that a slow stream (server-sent events) shows its head early.
  if (!response->is_done() && conn->buffer.size() == 0) {
    if (auto fec = co_await client.flushResponse()) {
      client.upstream = nullptr, transport.discard(std::move(conn));
      co_return false;
    }
  }
  if (client.acceptsTrailers()) response->keepTrailers(client.forward.responseTrailers);
  RelayBuffer chunk;
  while (!response->is_done()) {
    response->setBodyBuffer(chunk.data(), chunk.size());
    if (auto ec = co_await readBodySome(conn->stream, conn->buffer, *response)) {
      // The upstream broke off mid-body: the client cannot be told, only cut off.
      client.upstream = nullptr, transport.discard(std::move(conn));
      co_await client.flushResponse();
      co_return false;
    }
    std::size_t got = response->bodyBytes();
    if (got == 0) continue;
    auto wr = w.write(std::string_view(chunk.data(), got));
    (void)wr;
    if (auto fec = co_await client.flushResponse()) {
      client.upstream = nullptr, transport.discard(std::move(conn));
      co_return false;
    }
  }
  client.finishResponse(forwardableTrailers(client.forward.responseTrailers));
  if (framing == EngineWriter::Framing::CloseDelimited) client.keepAlive = false;
  client.upstream = nullptr;
  if (response->keep_alive()) transport.release(std::move(conn));
  else transport.discard(std::move(conn));
  co_return true;
}

}  // namespace velquor::engine
