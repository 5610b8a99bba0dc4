// One proxied exchange: the client's request goes to the upstream, the answer comes back,
// bodies streamed in both directions through fixed-size relay buffers.

#include <sys/socket.h>

#include <optional>

#include "base/text.h"
#include "engine/engine_internal.h"
#include "engine/http1_upstream.h"
#include "engine/http2_client.h"
#include "engine/client_side.h"
#include "engine/due_list.h"
#include "engine/engine_writer.h"
#include "engine/forward.h"
#include "engine/http_head.h"
#include "engine/relay_buffer.h"
#include "engine/upstream_pool.h"
#include "http/reverse_proxy.h"
#include "http/url.h"

namespace velquor::engine {
namespace {

// The upstream's response head is held to the same bound as a client's request head.
constexpr std::uint32_t kMaxUpstreamHeaderBytes = 64 * 1024;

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
  if (!out.rawPath.empty() && base::percentDecode(out.rawPath, decoded) && decoded == out.path) head += out.rawPath;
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

// The exchanges of one worker that wait for their upstream; those that have waited long
// enough start their watch.
DueList& waitingExchanges() {
  thread_local DueList list(kWatchAfter);
  return list;
}

}  // namespace

void ClientWatch::enlist() { waitingExchanges().add(this, client_.stream.get_executor()); }
void ClientWatch::delist() { waitingExchanges().remove(this); }

void ClientWatch::start() {
  if (active_ || gone_) return;
  active_ = true;
  if (!alive_) alive_ = std::make_shared<bool>(true);
  signal_.expires_at(std::chrono::steady_clock::time_point::max());
  client_.stream.lowest().async_wait(tcp::socket::wait_read, [this, alive = alive_](error_code ec) {
    if (!*alive) return;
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

}  // namespace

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
  return upgrade;
}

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
  if (attempt) attempt->abort();
}

// ---- an attempt on an HTTP/1.1 connection ----

Http1UpstreamExchange::Http1UpstreamExchange(ClientSide& client, UpstreamTransport& transport,
                                             std::unique_ptr<UpstreamConn> conn)
    : client_(client), transport_(transport), conn_(std::move(conn)), reused_(conn_->reused) {}

Http1UpstreamExchange::~Http1UpstreamExchange() {
  if (conn_) transport_.discard(std::move(conn_));
}


awaitable<base::Status> Http1UpstreamExchange::start(bool withBody) {
  const http::Request& in = client_.request;
  std::string& head = client_.forward.head;
  requestHead(in, client_.forward.out, in.header.has("Content-Length"), head);
  chunked_ = in.contentLength < 0;
  bodyPending_ = withBody;
  error_code ec;
  const std::size_t now = conn_->stream.writeNow(asio::buffer(head), ec);
  if (!ec && now < head.size()) {
    const asio::const_buffer rest = asio::buffer(head) + now;
    writing_ = true;
    auto [wec, n] = co_await asio::async_write(conn_->stream, std::span(&rest, 1), kTuple);
    writing_ = false;
    ec = wec;
  }
  if (ec) co_return base::fail("write request: " + ec.message());
  co_return base::Status();
}

awaitable<error_code> Http1UpstreamExchange::sendBody(std::string_view data) {
  if (bodyStopped_) co_return asio::error::operation_aborted;
  char line[24];
  const int len = chunked_ ? std::snprintf(line, sizeof line, "%zx\r\n", data.size()) : 0;
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(line, static_cast<std::size_t>(len)),
                                                  asio::buffer(data.data(), data.size()),
                                                  asio::buffer("\r\n", chunked_ ? 2 : 0)};
  writing_ = true;
  auto [ec, n] = co_await asio::async_write(conn_->stream, buffers, kTuple);
  writing_ = false;
  co_return ec;
}

awaitable<error_code> Http1UpstreamExchange::endBody() {
  if (bodyStopped_) co_return asio::error::operation_aborted;
  if (chunked_) {
    const asio::const_buffer last = asio::buffer("0\r\n\r\n", 5);
    writing_ = true;
    auto [ec, n] = co_await asio::async_write(conn_->stream, std::span(&last, 1), kTuple);
    writing_ = false;
    if (ec) co_return ec;
  }
  bodyPending_ = false;
  co_return error_code{};
}

void Http1UpstreamExchange::stopBody() {
  bodyStopped_ = true;
  // A write the upstream does not take would hold the forward: it is cut, and with it the
  // connection's use for another request.
  if (writing_) {
    error_code ignored;
    conn_->stream.lowest().cancel(ignored);
  }
}

awaitable<base::Result<UpstreamHead>> Http1UpstreamExchange::readHead() {
  auto& response = client_.forward.response;
  response.emplace(client_.forward.responseHeader, kMaxUpstreamHeaderBytes);
  if (client_.request.method == "HEAD") response->skip(true);
  if (auto [ec] = co_await asyncReadHead(conn_->stream, conn_->buffer, *response, kTuple); ec)
    co_return base::fail("read response: " + ec.message());
  received_ = true;
  UpstreamHead head;
  head.status = response->status();
  if (head.status >= 100 && head.status < 200 && head.status != 101) {
    head.fields = &client_.forward.responseHeader;
    co_return head;
  }
  if (client_.acceptsTrailers()) response->keepTrailers(client_.forward.responseTrailers);
  if (auto cl = response->content_length()) head.contentLength = *cl;
  co_return head;
}

awaitable<error_code> Http1UpstreamExchange::readBody(char* data, std::size_t size, std::size_t& got) {
  auto& response = *client_.forward.response;
  response.setBodyBuffer(data, size);
  // A body that came with the head (most small answers) is taken without an operation.
  error_code ec;
  if (bodyStep(conn_->stream, conn_->buffer, response, ec) == ReadStep::read) {
    auto [readEc] = co_await asyncReadMoreBody(conn_->stream, conn_->buffer, response, kTuple);
    ec = readEc;
  }
  got = ec ? 0 : response.bodyBytes();
  co_return ec;
}

void Http1UpstreamExchange::finish(bool clean) {
  if (!conn_) return;
  const bool reusable = clean && !bodyPending_ && !bodyStopped_ && client_.forward.response &&
                        client_.forward.response->is_done() && client_.forward.response->keep_alive();
  if (reusable) transport_.release(std::move(conn_));
  else transport_.discard(std::move(conn_));
}

}  // namespace velquor::engine
