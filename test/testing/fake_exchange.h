// An exchange without a connection: it records the answer, and the test plays the engine's
// part by hand (run the resumes a wake() asked for, end the forward, or tear it down).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/exchange.h"

namespace velquor::test_support {

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::HeaderMap& header() override { return headers; }
  void writeHeader(int code) override { codes.push_back(code); }
  base::Status write(std::string_view data) override {
    body += data;
    return {};
  }
  http::HeaderMap headers;
  std::vector<int> codes;
  std::string body;
};

class FakeExchange final : public http::Exchange {
 public:
  // As the engine's exchange: whatever still waits on it is told once it ends.
  ~FakeExchange() override { tearDown(); }

  http::Request& request() override { return request_; }
  http::ResponseWriter& writer() override { return writer_; }
  void forward(const http::ReverseProxy&, http::ResponseWriter& w, http::ForwardDone& done) override {
    ++forwards;
    done_ = &done;
    upstreamWriter = &w;
  }
  void pause(http::Pause& next) override {
    paused_ = &next;
    woken_ = false;
  }
  void wake() override {
    ++wakes;
    woken_ = true;
  }

  // The engine's loop once woken: resume until the handler no longer pauses, or waits.
  void runResumes() {
    while (paused_ && woken_) std::exchange(paused_, nullptr)->resume(*this);
  }
  void endForward(bool returned) {
    if (auto* done = std::exchange(done_, nullptr)) done->forwardEnded(returned);
  }
  // The client went away: a pause is abandoned, a forward ends unreturned.
  void tearDown() {
    if (auto* paused = std::exchange(paused_, nullptr)) paused->abandon();
    endForward(false);
  }

  bool paused() const { return paused_ != nullptr; }
  bool forwarding() const { return done_ != nullptr; }

  http::Request request_;
  RecordingWriter writer_;
  int forwards = 0;
  int wakes = 0;
  http::ResponseWriter* upstreamWriter = nullptr;  // where the upstream's answer goes, once forwarded

 private:
  http::Pause* paused_ = nullptr;
  http::ForwardDone* done_ = nullptr;
  bool woken_ = false;
};

}  // namespace velquor::test_support
