// The HTTP/1.1 writer's bytes for local and streamed answers, and the status rules both
// protocols' writers share.

#include <atomic>

#include <gtest/gtest.h>

#include "engine/engine_writer.h"

namespace velquor::engine {
namespace {

// Drives an EngineWriter with no socket and compares the exact bytes it leaves pending. Each
// writer is first reset with a version and a HEAD flag, then given its fields, status and body,
// and finished either as a local answer, whose length the writer works out itself, or as a
// streamed one, whose framing is chosen beforehand. Date is set to a fixed "D" where whole answers
// are compared, so that the bytes are predictable.
struct LocalCase {
  const char* name;
  unsigned version;
  bool head;
  int status;  // 0: none written
  const char* body;
  const char* expected;
};

TEST(EngineWriter, LocalAnswers) {
  const LocalCase cases[] = {
      {"plain", 11, false, 0, "hi",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nhi"},
      {"HEAD keeps the length, sends no body", 11, true, 200, "hi",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\n"},
      {"204 has no length and no body", 11, false, 204, "",
       "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"},
      {"empty 404", 11, false, 404, "", "HTTP/1.1 404 Not Found\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.0 keeps alive by saying so", 10, false, 200, "",
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"an out-of-range status is a 500", 11, false, 42, "",
       "HTTP/1.1 500 Internal Server Error\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EngineWriter w;
    w.reset(c.version, c.head);
    w.header().set("Date", "D");
    // With status 0 no head is asked for, and the answer still goes out as a 200.
    if (c.status) w.writeHeader(c.status);
    // An empty write succeeds even for the 204 row; StatusRules shows that a non-empty one fails
    // there.
    EXPECT_TRUE(w.write(c.body).ok()) << c.name;
    w.finishLocal();
    EXPECT_EQ(w.pendingBytes(), c.expected) << c.name;
  }
}

TEST(EngineWriter, HeadsAfterShutdownBeginsSayClose) {
  // The writer keeps a pointer to this flag, so the flag is declared first and outlives it.
  std::atomic<bool> shuttingDown{false};
  EngineWriter w;
  w.closeWhen(&shuttingDown);
  w.reset(11, false);
  w.header().set("Date", "D");
  w.writeHeader(100);  // an interim head says nothing of the connection
  // The flag flips between the two heads: the 100 was written before it, and only the 200 carries
  // Connection: close. This shows that the flag is read after reset(), not captured there.
  shuttingDown = true;
  w.writeHeader(200);
  w.finishLocal();
  EXPECT_EQ(w.pendingBytes(),
            "HTTP/1.1 100 Continue\r\nDate: D\r\n\r\nHTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_TRUE(w.wantsClose());
}

TEST(EngineWriter, StreamedAnswers) {
  struct Case {
    const char* name;
    EngineWriter::Framing framing;
    int64_t length;
    int status;
    const char* expected;
  };
  const Case cases[] = {
      {"chunked with trailers", EngineWriter::Framing::Chunked, -1, 200,
       "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"},
      {"with a length", EngineWriter::Framing::ContentLength, 3, 200,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\n\r\nabc"},
      {"close-delimited says it closes", EngineWriter::Framing::CloseDelimited, -1, 200,
       "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\n\r\nabc"},
      {"304 has no body whatever the framing", EngineWriter::Framing::Chunked, -1, 304,
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EngineWriter w;
    w.reset(11, false);
    w.header().set("Date", "D");
    w.writeHeader(103);  // no fields: an informational head of its own
    // The framing is set after the 103 and before the final status, and it shapes only the final
    // head: the 103 comes out the same in every row.
    w.beginStreaming(c.framing, c.length);
    w.writeHeader(c.status);
    // In the chunked row these three bytes become "3\r\nabc\r\n"; in the 304 row the write fails
    // and adds nothing.
    auto result = w.write("abc");
    EXPECT_EQ(result.ok(), c.status != 304) << c.name;
    http::HeaderMap trailers;
    trailers.set("X-T", "1");
    // Every row passes trailers, but only the chunked one has a place for them, between the "0"
    // chunk and the last blank line. The other framings leave X-T out.
    w.finishBody(&trailers);
    EXPECT_EQ(w.pendingBytes(), std::string("HTTP/1.1 103 Early Hints\r\nDate: D\r\n\r\n") + c.expected) << c.name;
  }
}

TEST(EngineWriter, StatusRules) {
  EngineWriter w;
  w.reset(11, false);
  w.writeHeader(503);
  w.writeHeader(200);  // the first final status wins
  EXPECT_EQ(w.status(), 503);
  w.writeHeader(100);  // no informational head after the final one
  EXPECT_TRUE(w.write("x").ok());
  w.finishLocal();
  const std::string once = w.pendingBytes();
  w.finishLocal();  // sent once
  EXPECT_EQ(w.pendingBytes(), once);
  EXPECT_TRUE(once.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << once;

  EngineWriter noContent;
  noContent.reset(11, false);
  noContent.writeHeader(204);
  // Unlike the empty body of the 204 row in LocalAnswers, this one has bytes to send, so write()
  // reports an error.
  auto result = noContent.write("body");
  EXPECT_EQ(result.error(), "http: request method or response status code does not allow body");
}

}  // namespace
}  // namespace velquor::engine
