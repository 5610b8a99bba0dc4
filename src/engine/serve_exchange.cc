// One exchange, the same for both protocols once the request head is read: the body the
// handler asked for, the handler and its pauses, the forward, the local answer.

#include <fmt/format.h>

#include "engine/forward.h"
#include "engine/relay_buffer.h"
#include "engine/server_impl.h"
#include "log/log.h"

namespace velquor::engine {

awaitable<void> ExchangeImpl::waitOutPauses() {
  Signal wakeUp(co_await asio::this_coro::executor);
  while (paused_) {
    wakeUp_ = &wakeUp;
    if (!woken_) co_await wakeUp.wait();
    wakeUp_ = nullptr;
    if (!woken_) continue;
    std::exchange(paused_, nullptr)->resume(*this);
  }
}

namespace {

// Runs the forward the handler asked for and tells the handler how it ended. False when the
// exchange was aborted after the answer had begun.
awaitable<bool> forwardExchange(ClientSide& client, ExchangeImpl& exchange, std::string_view peer) {
  bool returned = false;
  try {
    returned = co_await runForward(client, *exchange.proxy(), *exchange.forwardWriter(), exchange.forwardDone());
  } catch (const std::exception& e) {
    log::Stdlib(fmt::format("http: panic serving {}: {}", peer, e.what()));
    returned = false;
  }
  exchange.endForward(returned);
  co_return returned;
}

}  // namespace

awaitable<BodyRead> readWholeBody(ClientSide& client, std::size_t limit, std::string* out) {
  std::size_t total = 0;
  RelayBuffer chunk;
  while (!client.bodyDone()) {
    std::size_t got = 0;
    if (auto ec = co_await client.readBody(chunk.data(), chunk.size(), got))
      co_return isProtocolError(ec) ? BodyRead::malformed : BodyRead::connectionFailed;
    total += got;
    if (total > limit) co_return BodyRead::tooLarge;
    if (out) out->append(chunk.data(), got);
  }
  co_return BodyRead::complete;
}

awaitable<Served> serveExchange(ClientSide& client, ClientWriter& writer, http::Handler& handler,
                                std::string_view peer) {
  http::Request& request = client.request;
  if (std::size_t limit = handler.bodyLimit(request); limit > 0 && !client.bodyDone()) {
    if (request.contentLength > static_cast<int64_t>(limit)) {
      co_await client.refuse(413, "413 Request Entity Too Large");
      co_return Served::refused;
    }
    if (client.expectContinue) {
      client.expectContinue = false;
      if (co_await client.sendContinue()) co_return Served::clientFailed;
    }
    // Through a local: g++ 12 miscompiles a co_await in a switch condition.
    const BodyRead read = co_await readWholeBody(client, limit, &request.body);
    switch (read) {
      case BodyRead::complete: break;
      case BodyRead::tooLarge:
        co_await client.refuse(413, "413 Request Entity Too Large");
        co_return Served::refused;
      case BodyRead::malformed:
        co_await client.refuse(400, "400 Bad Request");
        co_return Served::refused;
      case BodyRead::connectionFailed: co_return Served::clientFailed;
    }
  }

  ExchangeImpl exchange(request, writer);
  exchange.serveWith(handler);
  if (exchange.paused()) co_await exchange.waitOutPauses();
  if (exchange.proxy() && !co_await forwardExchange(client, exchange, peer)) co_return Served::cut;
  if (!writer.finalWritten()) writer.writeHeader(200);
  if (!client.bodyDone()) client.answerLeavesBody();
  writer.finishLocal();
  co_return Served::answered;
}

}  // namespace velquor::engine
