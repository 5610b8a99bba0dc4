/*
 * Checks that replacing the current gate lets running requests finish on the gate they started
 * with, and that the replaced gate calls onDrained once its last request has ended. The
 * configurations differ in the path of their server URL, so the path read back tells which gate is
 * in use. The current gate outlives a single test, and the first test expects that none has been
 * set, so it has to run before the others in the same process. The testing gate is held apart from
 * the current one and has its own set and release calls.
 */
#include "engine/engine.h"
#include "pipeline/gate_holder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "accesslog/request_event.h"
#include "pipeline/request_flow.h"

namespace velquor::pipeline {
namespace {

// Makes one server and one route to it. A malformed url is accepted here and only shows up as an
// error from SetNewGate.
std::shared_ptr<const config::GlobalSetup> document(const char* url) {
  auto cfg = std::make_shared<config::GlobalSetup>();
  cfg->ApiVersion = "v1Beta";
  cfg->Servers["up"].URL = url;
  auto& r = cfg->ServerRoutes["r"];
  r.TargetServer = "up";
  r.PathPattern = "/r";
  return cfg;
}

TEST(GateHolder, ReplacedGateDrainsOnceAfterItsLastRequest) {
  EXPECT_FALSE(Ready()) << "not ready before the first configuration";
  ASSERT_EQ(SetNewGate(document("http://127.0.0.1:9/first"), engine::transportFactory()).error(), "");
  EXPECT_TRUE(Ready());
  auto running = GetGate();  // a request still on the first gate
  int drained = 0;
  // The callback refers to a local variable, so this gate has to drain before the test returns.
  running->onDrained = [&] { ++drained; };

  ASSERT_EQ(SetNewGate(document("http://127.0.0.1:9/second"), engine::transportFactory()).error(), "");
  EXPECT_EQ(GetGate()->GetGatewayInfo("up")->URL.path, "/second");
  EXPECT_TRUE(running->retired());
  EXPECT_EQ(drained, 0) << "a gate must not drain under a running request";
  // Dropping the last reference has to run the callback before reset returns, since the counter is
  // read straight after it.
  running.reset();
  EXPECT_EQ(drained, 1);

  // A failed build leaves the current gate in place.
  EXPECT_NE(SetNewGate(document("http://[::1"), engine::transportFactory()).error(), "");
  EXPECT_EQ(GetGate()->GetGatewayInfo("up")->URL.path, "/second");
}

// The gate for /a is held by first and second, the gate for /b by third. Resetting first leaves
// one holder on /a, so drainedA stays 0 until second lets go as well.
TEST(GateHolder, RequestsHoldTheirGateAcrossASwapAndIdleThreadsHoldNone) {
  ASSERT_EQ(SetNewGate(document("http://127.0.0.1:9/a"), engine::transportFactory()).error(), "");
  int drainedA = 0, drainedB = 0;
  // The reference from GetGate is not kept, so the test adds no holder that would delay the drain.
  GetGate()->onDrained = [&] { ++drainedA; };
  auto first = AcquireGate();
  auto second = AcquireGate();
  EXPECT_EQ(first.get(), second.get());

  ASSERT_EQ(SetNewGate(document("http://127.0.0.1:9/b"), engine::transportFactory()).error(), "");
  GetGate()->onDrained = [&] { ++drainedB; };
  auto third = AcquireGate();
  EXPECT_EQ(third->GetGatewayInfo("up")->URL.path, "/b") << "a request after a swap starts on the new gate";
  EXPECT_EQ(first->GetGatewayInfo("up")->URL.path, "/a");
  first.reset();
  EXPECT_EQ(drainedA, 0) << "one request still runs on the replaced gate";
  // The move assignment does two things: second gives up /a, and it takes over the hold on /b from
  // third. The gate for /b is therefore still in use until the reset below.
  second = std::move(third);  // the last request on the first gate ends
  EXPECT_EQ(drainedA, 1);
  second.reset();

  // With no request running, neither this thread nor another keeps the current gate.
  std::thread([] { auto ref = AcquireGate(); }).join();
  // No request holds /b at this point, so no later release could trigger its drain. The swap
  // itself has to do it, and a reference cached by either thread would leave drainedB at 0.
  ASSERT_EQ(SetNewGate(document("http://127.0.0.1:9/c"), engine::transportFactory()).error(), "");
  EXPECT_EQ(drainedB, 1) << "a replaced gate with no running request drains at the swap";
  EXPECT_EQ(AcquireGate()->GetGatewayInfo("up")->URL.path, "/c");
}

// There is one slot for a testing gate. A second set is refused with a fixed error instead of
// replacing the first, and release returns whether there was a gate to let go, so the second call
// gives false.
TEST(GateHolder, TestingGateSetOnceReleasedOnce) {
  EXPECT_FALSE(HasTestingGate());
  ASSERT_EQ(SetNewTestingGate(document("http://127.0.0.1:9/t"), engine::transportFactory()).error(), "");
  EXPECT_TRUE(GetTestingGateway()->testing());
  EXPECT_EQ(SetNewTestingGate(document("http://127.0.0.1:9/t"), engine::transportFactory()).error(), kTestingGateAlreadySet);
  EXPECT_TRUE(ReleaseTestingGate());
  EXPECT_FALSE(ReleaseTestingGate());
  EXPECT_EQ(GetTestingGateway(), nullptr);
}

// An exchange whose writer fails at the final head, as a writer out of memory would.
class FailingExchange final : public http::Exchange, public http::ResponseWriter {
 public:
  http::Request& request() override { return request_; }
  // The exchange is its own response writer, so the handler's response goes straight to the
  // overrides below.
  http::ResponseWriter& writer() override { return *this; }
  // Forwarding, pausing and waking can stay empty because the request in the test is refused
  // before it needs them.
  void forward(const http::ReverseProxy&, http::ResponseWriter&, http::ForwardDone&) override {}
  void pause(http::Pause&) override {}
  void wake() override {}
  http::HeaderMap& header() override { return header_; }
  void writeHeader(int) override { throw std::runtime_error("injected failure at the response head"); }
  base::Status write(std::string_view data) override { return {}; }

 private:
  http::Request request_;
  http::HeaderMap header_;
};

// The exception passes through ProxyHandler, so the request's hold on the gate must be released
// while the stack unwinds. The swap afterwards proves it: a hold left behind would keep drained at
// 0.
TEST(GateHolder, ARequestLeftByAThrowStillEndsAndLetsItsGateGo) {
  ASSERT_EQ(SetNewGate(document("http://127.0.0.1:9/held"), engine::transportFactory()).error(), "");
  int drained = 0;
  GetGate()->onDrained = [&] { ++drained; };
  FailingExchange exchange;
  exchange.request().path = "/nowhere";  // refused with 404: the head throws
  exchange.request().remoteAddr = "127.0.0.1:5000";
  EXPECT_THROW(GetGatewayService().ProxyHandler(exchange, AcquireGate()), std::runtime_error);
  ASSERT_EQ(SetNewGate(document("http://127.0.0.1:9/next"), engine::transportFactory()).error(), "");
  EXPECT_EQ(drained, 1) << "the request that failed still holds the replaced gate";
}

}  // namespace
}  // namespace velquor::pipeline
