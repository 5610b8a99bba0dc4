#include "supportctl/support_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "check/check.h"
#include "config/decode_json.h"
#include "config/document_diff.h"
#include "process/command_registry.h"

namespace velquor::supportctl {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 that takes one request, keeps its bytes and answers with
// `reply` (or never answers when `reply` is empty).
class OneShotServer {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back. The socket is
  // listening before the constructor returns, so a client can connect at once even if the thread
  // has not reached accept. The thread starts last, when the members it uses are ready.
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends a wait in accept
    // Joined before the listener is closed, so the descriptor is not released while the thread may
    // still use it.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string port() const { return std::to_string(port_); }
  // The request as received; complete once the client has its answer.
  std::string request() {
    // Joining makes the read of request_ free of a race with the serving thread. It blocks until
    // that thread is done, so call it only after a client has connected.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Reads until the head and the announced body have arrived, then answers and closes. The request
  // may come in several pieces, so the end is looked for again after each recv.
  void serve() {
    const int connection = ::accept(listener_, nullptr, nullptr);
    // Reached when the destructor shuts the listener down before a client came.
    if (connection < 0) return;
    char buffer[4096];
    for (;;) {
      const auto headEnd = request_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // A request without a Content-Length, such as the DELETE, is complete at the blank line.
        std::size_t bodyLength = 0;
        // The search is case-sensitive, and 16 is the length of "Content-Length: ", so the number
        // starts right there.
        if (auto at = request_.find("Content-Length: "); at != std::string::npos)
          bodyLength = std::stoul(request_.substr(at + 16));
        // The 4 covers the blank line: a head ending at offset 100 with a body of 23 needs 127
        // bytes.
        if (request_.size() >= headEnd + 4 + bodyLength) break;
      }
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    // With no reply to give, the connection is held open until the client closes it. Closing it
    // here would look like a dropped connection instead of a silent server.
    if (reply_.empty()) {
      while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
    } else {
      ::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
    ::close(connection);
  }

  std::string reply_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// Sets only the port and a 5s limit, which keeps a hung server from stalling the tests; the host
// keeps its default.
SupportFlags flagsFor(std::string port) {
  SupportFlags flags;
  flags.port = std::move(port);
  flags.timeout = 5s;
  return flags;
}

// A port on 127.0.0.1 where nothing listens.
std::string closedPort() {
  // The socket is bound to get a free port number but never put into listening, then closed, so a
  // connection to that port is refused.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return std::to_string(ntohs(address.sin_port));
}

// Builds a full HTTP response whose Content-Length is taken from the body. The close header
// matches the server, which drops the connection after one answer.
std::string reply(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, because the later setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Puts back the earlier value or the earlier absence. Objects for the same variable may be
  // nested, as long as they are destroyed in reverse order.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class CaptureStdout {
 public:
  // Redirects std::cout into text_, which is declared before old_ and therefore exists when its
  // buffer is taken. Output written by other means than std::cout is not caught.
  CaptureStdout() : old_(std::cout.rdbuf(text_.rdbuf())) {}
  // Must run before text_ is destroyed, or std::cout would be left pointing at a dead buffer.
  ~CaptureStdout() { std::cout.rdbuf(old_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

// A host containing a colon is taken as an IPv6 address and put in brackets. An empty host is not
// checked here and simply leaves its place in the URL empty.
TEST(SupportFlagsTest, BaseURL) {
  struct Case {
    std::string host, port, url;
  };
  const Case cases[] = {
      {"127.0.0.1", "8081", "http://127.0.0.1:8081"},
      {"support.internal", "9000", "http://support.internal:9000"},
      {"::1", "8081", "http://[::1]:8081"},
      {"2001:db8::7", "80", "http://[2001:db8::7]:80"},
      {"", "8081", "http://:8081"},
  };
  for (const auto& c : cases) {
    SupportFlags flags;
    flags.host = c.host;
    flags.port = c.port;
    EXPECT_EQ(flags.baseURL(), c.url) << c.host;
  }
}

// A timeout that is unset, malformed, unitless, zero or negative becomes 15s.
TEST(SupportFlagsTest, DefaultsFromTheEnvironment) {
  struct Case {
    const char* timeout;
    std::chrono::nanoseconds expected;
  };
  const Case cases[] = {
      {nullptr, 15s}, {"", 15s},    {"30s", 30s},         {"1500ms", 1500ms}, {"1h30m", 90min},
      {"abc", 15s},   {"0s", 15s},  {"-5s", 15s},         {"30", 15s},        {"1ns", 1ns},
  };
  for (const auto& c : cases) {
    ScopedEnv timeout("SUPPORT_TIMEOUT", c.timeout);
    EXPECT_EQ(SupportFlags::fromEnvironment().timeout, c.expected) << (c.timeout ? c.timeout : "unset");
  }

  ScopedEnv host("SUPPORT_HOST", "::1"), port("SUPPORT_PORT", "9001"), token("SUPPORT_TOKEN", "t0k");
  const SupportFlags fromEnv = SupportFlags::fromEnvironment();
  EXPECT_EQ(fromEnv.baseURL(), "http://[::1]:9001");
  EXPECT_EQ(fromEnv.token, "t0k");

  // These hide the values set above: an empty host counts as unset just like a missing one. They
  // are destroyed first, restoring "::1" and the others, after which the outer objects restore the
  // original environment.
  ScopedEnv noHost("SUPPORT_HOST", ""), noPort("SUPPORT_PORT", nullptr), noToken("SUPPORT_TOKEN", nullptr);
  const SupportFlags defaults = SupportFlags::fromEnvironment();
  EXPECT_EQ(defaults.baseURL(), "http://127.0.0.1:8081");
  EXPECT_EQ(defaults.token, "");
}

// Flags that are absent leave the field at the value it had before parsing, so with only --sHost
// and --sPort given the token and the timeout stay as they were.
TEST(SupportFlagsTest, FlagsWinOverTheirDefaults) {
  struct Case {
    std::string commandLine;
    std::string url, token;
    std::chrono::nanoseconds timeout;
  };
  const Case cases[] = {
      {"", "http://10.0.0.1:7000", "env-token", 2s},
      {"--sHost ::1 --sPort 9", "http://[::1]:9", "env-token", 2s},
      {"--sToken flag-token --sTimeout 250ms", "http://10.0.0.1:7000", "flag-token", 250ms},
      {"--sTimeout=1m30s", "http://10.0.0.1:7000", "env-token", 90s},
  };
  for (const auto& c : cases) {
    // These values stand in for what the environment supplied; registerFlags binds the options to
    // this object, so it must outlive the parse.
    SupportFlags flags{.host = "10.0.0.1", .port = "7000", .token = "env-token", .timeout = 2s};
    CLI::App app;
    flags.registerFlags(app);
    app.parse(c.commandLine);
    EXPECT_EQ(flags.baseURL(), c.url) << c.commandLine;
    EXPECT_EQ(flags.token, c.token) << c.commandLine;
    EXPECT_EQ(flags.timeout, c.timeout) << c.commandLine;
  }

  SupportFlags flags;
  CLI::App app;
  flags.registerFlags(app);
  // A malformed timeout on the command line is an error, whereas the same text in SUPPORT_TIMEOUT
  // would quietly become the default.
  try {
    app.parse("--sTimeout soon");
    ADD_FAILURE() << "a bad duration was taken";
  } catch (const CLI::ParseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "invalid argument \"soon\" for \"--sTimeout\" flag: time: invalid duration \"soon\"");
  }
}

TEST(SupportFlagsTest, DurationsAreWrittenAsTheFlagsTakeThem) {
  struct Case {
    std::chrono::nanoseconds value;
    std::string text;
  };
  const Case cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},         {1500ns, "1.5\xC2\xB5s"}, {300ms, "300ms"},
      {1500ms, "1.5s"},   {15s, "15s"},         {90s, "1m30s"},           {2h, "2h0m0s"},
      {-5s, "-5s"},       {3723001ms, "1h2m3.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.value), c.text) << c.text;
}

// Only status 200 succeeds, and its body is ignored; 299 fails although it is in the 2xx range. A
// 401 has its own hint about the token. Other statuses print their standard phrase when there is
// one, followed by the body if it is not empty.
TEST(ReportSupportResultTest, PrintedLinesAndOutcome) {
  struct Case {
    long status;
    std::string text;
    std::optional<std::string> error;
    std::string printed;
    bool fails;
  };
  const Case cases[] = {
      {200, "", std::nullopt, "Testing config set.\n", false},
      {200, "ignored", std::nullopt, "Testing config set.\n", false},
      {401, "", std::nullopt, "The support server refused the token.\nCheck --sToken / SUPPORT_TOKEN.\n", true},
      {400, "Testing gateway config already set", std::nullopt,
       "The support server answered 400 Bad Request.\nTesting gateway config already set\n", true},
      {400, "errors: [no servers specified]", std::nullopt,
       "The support server answered 400 Bad Request.\nerrors: [no servers specified]\n", true},
      {500, "", std::nullopt, "The support server answered 500 Internal Server Error.\n", true},
      {404, "404 page not found", std::nullopt, "The support server answered 404 Not Found.\n404 page not found\n",
       true},
      {405, "", std::nullopt, "The support server answered 405 Method Not Allowed.\n", true},
      {299, "", std::nullopt, "The support server answered 299.\n", true},
      {0, "", "POST http://127.0.0.1:1/x: connection failed: Connection refused",
       "Could not reach the support server: POST http://127.0.0.1:1/x: connection failed: Connection refused\n"
       "Check --sHost / --sPort (SUPPORT_HOST / SUPPORT_PORT) and that the gateway is running.\n",
       true},
      {200, "", "DELETE http://h:1/x: no answer within 15s",
       "Could not reach the support server: DELETE http://h:1/x: no answer within 15s\n"
       "Check --sHost / --sPort (SUPPORT_HOST / SUPPORT_PORT) and that the gateway is running.\n",
       true},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    // A row with an error becomes a failed result, and its status is not used, so the 200 in the
    // last row plays no part.
    const base::Result<SupportAnswer> answer =
        c.error ? base::Result<SupportAnswer>(base::fail(*c.error)) : SupportAnswer{c.status, c.text};
    const base::Status reported = reportSupportResult(out, answer, "Testing config set.");
    EXPECT_EQ(out.str(), c.printed) << c.status;
    EXPECT_EQ(reported.ok(), !c.fails) << c.status;
    // The details are already on the output, so every failing row returns the same short error.
    EXPECT_EQ(reported.error(), c.fails ? "check aborted" : "") << c.status;
  }
}

// An error status is still an answer: the call succeeds and leaves the judgement of the 400 to its
// caller. Only a failure to get an answer at all makes the result an error.
TEST(CallSupportTest, PostWithTokenAndBody) {
  OneShotServer server(reply(400, "Bad Request", "  Testing gateway config already set\n"));
  const std::string url = "http://127.0.0.1:" + server.port() + "/api/v1/gateway/testing/config";
  const auto answer = callSupport(5s, "POST", url, "s3cret", std::string(R"({"ApiVersion":"v1Beta"})"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 400);
  // Blanks and the line break around the body have been trimmed.
  EXPECT_EQ(answer->text, "Testing gateway config already set");
  // Compares the whole request, so header order and spelling count as well. The length of 23 is
  // the byte count of the JSON body.
  EXPECT_EQ(server.request(),
            "POST /api/v1/gateway/testing/config HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + server.port() + "\r\n"
            "User-Agent: velquor/v0.2.0-beta\r\n"
            "Accept: */*\r\n"
            "Content-Type: application/json\r\n"
            "Authorization: Bearer s3cret\r\n"
            "Content-Length: 23\r\n"
            "\r\n"
            R"({"ApiVersion":"v1Beta"})");
}

// An empty token leaves out the Authorization header altogether, and nullopt as the body leaves
// out Content-Type and Content-Length.
TEST(CallSupportTest, DeleteWithoutTokenSendsNoAuthorization) {
  OneShotServer server(reply(200, "OK", ""));
  const std::string url = "http://127.0.0.1:" + server.port() + "/api/v1/gateway/testing/config";
  const auto answer = callSupport(5s, "DELETE", url, "", std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->text, "");
  EXPECT_EQ(server.request(),
            "DELETE /api/v1/gateway/testing/config HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + server.port() + "\r\n"
            "User-Agent: velquor/v0.2.0-beta\r\n"
            "Accept: */*\r\n"
            "\r\n");
}

// 64 KiB is 65536 bytes. The sizes just below, at and just above that limit show that a longer
// answer is cut, not refused, and that its status is still reported.
TEST(CallSupportTest, ReadsAtMost64KiBOfTheAnswer) {
  struct Case {
    std::size_t size;
    std::size_t kept;
  };
  const Case cases[] = {{65535, 65535}, {65536, 65536}, {65537, 65536}, {300000, 65536}};
  for (const auto& c : cases) {
    // The filler has no blanks, so trimming can't change the length. For the largest body the
    // client may close before all of it is sent; MSG_NOSIGNAL turns that into a failed send
    // instead of a signal that would end the test process.
    OneShotServer server(reply(500, "Internal Server Error", std::string(c.size, 'x')));
    const auto answer = callSupport(5s, "DELETE", "http://127.0.0.1:" + server.port() + "/", "", std::nullopt);
    ASSERT_TRUE(answer) << c.size << ": " << answer.error();
    EXPECT_EQ(answer->status, 500) << c.size;
    EXPECT_EQ(answer->text, std::string(c.kept, 'x')) << c.size;
  }
}

// Each message starts with the method and the URL, so that a user can see which request failed.
TEST(CallSupportTest, TransportFailures) {
  const std::string refused = closedPort();
  auto answer =
      callSupport(5s, "DELETE", "http://127.0.0.1:" + refused + "/api/v1/gateway/testing/config", "t", std::nullopt);
  EXPECT_EQ(answer.error(), "DELETE http://127.0.0.1:" + refused +
                                "/api/v1/gateway/testing/config: connection failed: Connection refused");

  // Accepts the connection but never answers, which makes the client run into its own time limit.
  OneShotServer silent("");
  const auto start = std::chrono::steady_clock::now();
  answer = callSupport(300ms, "POST", "http://127.0.0.1:" + silent.port() + "/x", "t", std::string("{}"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.error(), "POST http://127.0.0.1:" + silent.port() + "/x: no answer within 300ms");
  // The bounds are loose on both sides of 300ms: the call must really have waited, but must not
  // hang on a slow machine's account for seconds.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 3s);

  // Zero means no time at all, not an unlimited wait. The port would refuse the connection, so the
  // timeout message shows that the limit is applied first.
  answer = callSupport(0s, "POST", "http://127.0.0.1:" + refused + "/x", "", std::string("{}"));
  EXPECT_EQ(answer.error(), "POST http://127.0.0.1:" + refused + "/x: no answer within 0s");

  // A line break in the token would end the Authorization line and begin another header. The port
  // here refuses connections, so this message shows that the token is checked before connecting.
  answer = callSupport(5s, "POST", "http://127.0.0.1:" + refused + "/x", "abc\r\nX-Evil: 1", std::string("{}"));
  EXPECT_EQ(answer.error(), "POST http://127.0.0.1:" + refused + "/x: the token contains a control character");
}

// A config folder of its own, removed at the end.
class ConfigFolder {
 public:
  ConfigFolder() {
    // mkdtemp replaces the six X characters in place, which is why it is given the string's own
    // writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "velquor-supportctl-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // The slash matters because file names are appended to the path without a separator.
    path_ = pattern + "/";
  }
  ~ConfigFolder() {
    // With an error_code the removal reports trouble there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  void write(const std::string& name, std::string_view content) const {
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // can be read right away.
    std::ofstream(path_ + name, std::ios::binary) << content;
  }

 private:
  std::string path_;
};

// Contains values that the check rewrites: the blanks around "All" and the lowercase methods. A
// client that sent the file as written would therefore produce a different body.
constexpr std::string_view kValidConfig = R"(ApiVersion: v1Beta
Rules:
  HeaderRules:
    strip:
      Mode: " All "
      ForwardAuthorization: false
  AccessLogRules:
    reads:
      Methods: [get, head]
ServerConfigs:
  up:
    URL: http://127.0.0.1:9000
ServerRoutes:
  r:
    TargetServer: up
    PathPattern: /r
    HeaderRule: strip
    AccessLogRule: reads
)";

// The report `velquor check` prints for the file, and the document it checked.
std::pair<std::string, check::CheckResult> checkReport(const ConfigFolder& folder, std::string_view name) {
  std::ostringstream report;
  // The push commands are expected to print this same report, so the check must give identical
  // text when run twice on one file.
  check::CheckResult result = check::runCheck(folder.path(), name, report, false);
  return {report.str(), std::move(result)};
}

TEST(RunPushConfigTest, SendsTheCheckedDocument) {
  ConfigFolder folder;
  folder.write("gateway.yaml", kValidConfig);
  auto [report, checked] = checkReport(folder, "gateway.yaml");
  // Must hold before the document is dereferenced below.
  ASSERT_TRUE(checked.sendable()) << report;
  // The check's normalisation travels with the document.
  EXPECT_EQ(checked.document->Rules->HeaderRules.at("strip").Mode, "All");
  EXPECT_EQ(checked.document->Rules->AccessLogRules.at("reads").Methods, (std::vector<std::string>{"GET", "HEAD"}));

  OneShotServer server(reply(200, "OK", ""));
  SupportFlags flags = flagsFor(server.port());
  flags.token = "s3cret";
  std::ostringstream out;
  const base::Status pushed =
      runPushConfig(folder.path(), "gateway.yaml", flags, kSwapConfigPath, out, "Gateway config swapped.");
  EXPECT_TRUE(pushed) << pushed.error();
  // The report comes first and the success line only after the server has accepted the document.
  EXPECT_EQ(out.str(), report + "Gateway config swapped.\n");
  const std::string request = server.request();
  EXPECT_TRUE(request.starts_with("POST /api/v1/gateway/config/swap HTTP/1.1\r\n")) << request;
  // Skips the four bytes of the blank line, leaving just the body.
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  // Shows which fields are written: some the file never sets, such as UsageControlMode and
  // RemovePathPatternFromFinalRoute, appear with empty or false values, while rule groups with no
  // entries are left out.
  EXPECT_EQ(body,
            R"({"ApiVersion":"v1Beta","Rules":{"HeaderRules":{"strip":{"Mode":"All","ForwardAuthorization":false}},)"
            R"("AccessLogRules":{"reads":{"Methods":["GET","HEAD"]}}},)"
            R"("ServerConfigs":{"up":{"URL":"http://127.0.0.1:9000","UsageControlMode":""}},)"
            R"("ServerRoutes":{"r":{"TargetServer":"up","PathPattern":"/r","RemovePathPatternFromFinalRoute":false,)"
            R"("AddPrefixToFinalRoute":"","UsageControlMode":"","HeaderRule":"strip","AccessLogRule":"reads"}}})");
  // The body is the checked document itself, not a second reading of the file.
  EXPECT_EQ(body, config::EncodeJsonDocument(*checked.document));
}

// The trailer about errors is printed only for a file that was read and found faulty. For a
// missing file or an empty name the check's own report is the whole output.
TEST(RunPushConfigTest, NothingIsSentWhenTheCheckFails) {
  ConfigFolder folder;
  folder.write("broken.yaml", "ApiVersion: v1Beta\nServerConfigs:\n  up:\n    URL: nope\n");
  // Sending would print that the closed port can't be reached.
  const SupportFlags flags = flagsFor(closedPort());
  struct Case {
    std::string name, trailer;
  };
  const Case cases[] = {
      {"broken.yaml", "The config has errors, nothing was sent.\n"},
      {"missing.yaml", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string report = checkReport(folder, c.name).first;
    std::ostringstream out;
    const base::Status pushed =
        runPushConfig(folder.path(), c.name, flags, kTestingConfigPath, out, "Testing config set.");
    EXPECT_EQ(pushed.error(), "check aborted") << c.name;
    // An attempt to send would have added the "Could not reach" lines, so equality proves that
    // there was none.
    EXPECT_EQ(out.str(), report + c.trailer) << c.name;
  }
}

// NaN is a valid YAML number and passes the check, but JSON has no form for it. The push therefore
// stops between the check and the request.
TEST(RunPushConfigTest, ValueWithoutAJsonFormIsNotSent) {
  ConfigFolder folder;
  folder.write("nan.yaml",
               "ApiVersion: v1Beta\nRules:\n  AccessLogRules:\n    a:\n      MinLatencyMs: .nan\n"
               "ServerConfigs:\n  up:\n    URL: http://127.0.0.1:9000\n"
               "ServerRoutes:\n  r:\n    TargetServer: up\n    PathPattern: /r\n    AccessLogRule: a\n");
  const auto [report, checked] = checkReport(folder, "nan.yaml");
  ASSERT_TRUE(checked.sendable()) << report;
  std::ostringstream out;
  const base::Status pushed = runPushConfig(folder.path(), "nan.yaml", flagsFor(closedPort()), kTestingConfigPath,
                                            out, "Testing config set.");
  // This error is returned and not printed, unlike failures that print their details and return
  // "check aborted".
  EXPECT_EQ(pushed.error(), "encode config: json: unsupported value: NaN");
  EXPECT_EQ(out.str(), report);
}

TEST(RunDiffConfigTest, PostsTheCheckedDocumentAndPrintsTheReport) {
  ConfigFolder folder;
  folder.write("gateway.yaml", kValidConfig);
  auto [report, checked] = checkReport(folder, "gateway.yaml");
  config::DiffReport answer{"3f2a9c1b0e7d", "8c0d5e7a1b2c", {}};
  answer.diff.routes.changed = {{"r", {"HeaderRule"}}};
  struct Case {
    std::string reply;
    bool ok;
    std::string printed;
  };
  const Case cases[] = {
      {reply(200, "OK", config::EncodeDiffReport(answer)), true,
       "Running config 3f2a9c1b0e7d, file config 8c0d5e7a1b2c:\n"
       "  routes: ~ r (HeaderRule)\n"
       "Nothing was swapped; \"swap-config\" applies the file.\n"},
      {reply(200, "OK", R"({"running_fingerprint":"3f2a9c1b0e7d"})"), false,
       "The support server's answer can't be read: proposed_fingerprint: not a text.\n"},
      {reply(400, "Bad Request", "errors: [no servers specified]"), false,
       "The support server answered 400 Bad Request.\nerrors: [no servers specified]\n"},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply);
    std::ostringstream out;
    const base::Status diffed = runDiffConfig(folder.path(), "gateway.yaml", flagsFor(server.port()), out);
    EXPECT_EQ(diffed.ok(), c.ok) << c.printed;
    EXPECT_EQ(out.str(), report + c.printed);
    const std::string request = server.request();
    EXPECT_TRUE(request.starts_with("POST /api/v1/gateway/config/diff HTTP/1.1\r\n")) << request;
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), config::EncodeJsonDocument(*checked.document));
  }
}

TEST(RenderDiffReportTest, LinesPerTableWrappedQuotedAndColoured) {
  config::DiffReport same{"3f2a9c1b0e7d", "3f2a9c1b0e7d", {}};
  std::ostringstream out;
  renderDiffReport(same, out, true);
  EXPECT_EQ(out.str(), "No changes: the file matches the running config (3f2a9c1b0e7d).\n");

  config::DiffReport report{"3f2a9c1b0e7d", "8c0d5e7a1b2c", {}};
  for (int i = 0; i < 12; ++i) report.diff.routes.added.push_back("route-number-" + std::to_string(i));
  report.diff.servers = {
      .added = {"billing"}, .removed = {"old one"}, .changed = {{"users", {"URL", "TLS.CACertFile"}}}};
  report.diff.other = {"Rules"};
  out.str("");
  renderDiffReport(report, out, false);
  EXPECT_EQ(out.str(),
            "Running config 3f2a9c1b0e7d, file config 8c0d5e7a1b2c:\n"
            "  servers: + billing   ~ users (URL, TLS.CACertFile)   - \"old one\"\n"
            // At most 100 columns a line.
            "  routes:  + route-number-0   + route-number-1   + route-number-2   + route-number-3\n"
            "           + route-number-4   + route-number-5   + route-number-6   + route-number-7\n"
            "           + route-number-8   + route-number-9   + route-number-10   + route-number-11\n"
            "  other:   ~ Rules\n"
            "Nothing was swapped; \"swap-config\" applies the file.\n");
  out.str("");
  report.diff.routes = {};
  report.diff.other = {};
  renderDiffReport(report, out, true);
  EXPECT_EQ(out.str(),
            "Running config 3f2a9c1b0e7d, file config 8c0d5e7a1b2c:\n"
            "  servers: \x1b[32m+ billing\x1b[0m   \x1b[33m~ users (URL, TLS.CACertFile)\x1b[0m   "
            "\x1b[31m- \"old one\"\x1b[0m\n"
            "Nothing was swapped; \"swap-config\" applies the file.\n");
}

// Releasing needs no config file, so nothing precedes the server's outcome on the output.
TEST(RunReleaseTestingConfigTest, AnswersOfTheServer) {
  struct Case {
    std::string reply, printed;
    bool fails;
  };
  const Case cases[] = {
      {reply(200, "OK", ""), "Testing config released.\n", false},
      {reply(400, "Bad Request", "Testing gateway config not set"),
       "The support server answered 400 Bad Request.\nTesting gateway config not set\n", true},
      {reply(401, "Unauthorized", ""), "The support server refused the token.\nCheck --sToken / SUPPORT_TOKEN.\n",
       true},
  };
  for (const auto& c : cases) {
    // A new server for each row, as one instance handles a single connection.
    OneShotServer server(c.reply);
    std::ostringstream out;
    const base::Status released = runReleaseTestingConfig(flagsFor(server.port()), out);
    EXPECT_EQ(out.str(), c.printed);
    EXPECT_EQ(released.ok(), !c.fails);
    EXPECT_TRUE(server.request().starts_with("DELETE /api/v1/gateway/testing/config HTTP/1.1\r\n"));
  }
}

// The commands as the command tree gets them, with their long help texts.
struct Commands {
  CLI::App root{"Velquor API Gateway Bundle", "velquor"};
  std::map<std::string, std::string> longHelp;
  // Declared after root and longHelp because it refers to both. The callback holds this, so a
  // Commands object must not be copied or moved.
  process::CommandRegistry registry{
      root, [this](const CLI::App* app, std::string text) { longHelp[app->get_name()] = std::move(text); }, {}};

  // The support commands are added before the help commands. That order shows in
  // registry.commands, and the test of flags and examples compares by position.
  Commands() {
    process::addSupportClientCommands(registry);
    process::addHelpCommands(registry);
  }

  // Parses `commandLine` and runs the command it names; its exit status and standard output.
  std::pair<int, std::string> run(const std::string& commandLine) {
    root.parse(commandLine);
    // Capturing starts after the parse, so only what the command itself prints is returned.
    CaptureStdout captured;
    // Elements of a braced list are evaluated from left to right, so the command has finished
    // printing when its text is read.
    for (const auto& command : registry.commands)
      if (command.app->parsed()) return {command.run(), captured.text()};
    // An exit status of -1 marks a command line that named none of the registered commands.
    return {-1, ""};
  }
};

// Checks the full standard output and an exit status of 0. The bug report text includes the
// version, so it changes with each release that changes that string.
TEST(HelpCommandsTest, PrintedTexts) {
  struct Case {
    std::string command, printed;
  };
  const Case cases[] = {
      {"docs", "Docs: https://docs.velquor.dev\n"},
      {"request-feature",
       "\n"
       "Have an idea? We'd love to hear it!\n"
       "\n"
       "Send an email to support@velquor.dev with the subject \"Feature request\".\n"
       "\n"
       "To help us understand it, tell us:\n"
       "  - What you are trying to do\n"
       "  - What is hard or impossible today\n"
       "  - How you imagine it working\n"
       "\n"
       "Every request is read by the team. Thank you for helping shape Velquor!\n"},
      {"report-bug",
       "\n"
       "Found a bug? Sorry about that, and thank you for telling us!\n"
       "\n"
       "Send an email to support@velquor.dev with the subject \"Bug report\".\n"
       "\n"
       "Please include:\n"
       "  - Velquor version: v0.2.0-beta\n"
       "  - What you did and what you expected to happen\n"
       "  - What happened instead (error messages and log lines help a lot)\n"
       "  - Your config file, with secrets removed (run \"velquor check\" on it first)\n"
       "  - How you reproduce\n"
       "\n"
       "The more detail you give, the faster we can fix it.\n"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no parse state carries over from the previous command.
    Commands commands;
    EXPECT_EQ(commands.run(c.command), std::make_pair(0, c.printed)) << c.command;
  }
}

TEST(HelpCommandsTest, CommandLineErrorsArePrintedOnlyForTheHelpCommands) {
  struct Case {
    std::string command;
    bool printErrors;
  };
  const Case cases[] = {{"set-testing-config", false}, {"release-testing-config", false}, {"swap-config", false},
                        {"diff-config", false},        {"docs", true},                   {"request-feature", true},
                        {"report-bug", true}};
  for (const auto& c : cases) {
    Commands commands;
    EXPECT_THROW(commands.root.parse(c.command + " extra"), CLI::ParseError) << c.command;
    for (const auto& command : commands.registry.commands) {
      if (command.app->get_name() != c.command) continue;
      EXPECT_EQ(command.printErrors, c.printErrors) << c.command;
      EXPECT_FALSE(command.printUsage) << c.command;
    }
  }
}

TEST(HelpCommandsTest, LongHelpTexts) {
  const std::string exitCodes =
      "\n"
      "EXIT CODE\n";
  const std::string pickedAndReached =
      "The file is picked like for \"gateway\": --gConfigPath or GATEWAY_CONFIG_PATH (a flag takes\n"
      "precedence), from /etc/velquor-beta/gateway/.\n"
      "The support server is reached with --sHost, --sPort and --sToken (SUPPORT_HOST, SUPPORT_PORT,\n"
      "SUPPORT_TOKEN).\n";
  const std::string contact =
      "\n"
      "Questions or bugs? Write to support@velquor.dev\n"
      "Documentation: https://docs.velquor.dev\n";
  const std::map<std::string, std::string> expected = {
      {"set-testing-config",
       "\n"
       "Validates a config file like \"check\" and, when it has no errors, sends it to the support\n"
       "server of a running gateway as its testing config. Only one testing config can be set at a\n"
       "time; release it with \"release-testing-config\".\n"
       "\n" +
           pickedAndReached + exitCodes +
           "  0   the testing config was set\n"
           "  1   the config has errors, the support server is unreachable or it refused the request\n" +
           contact},
      {"swap-config",
       "\n"
       "Validates a config file like \"check\" and, when it has no errors, sends it to the support\n"
       "server of a running gateway, which replaces its live config with it. This changes how real\n"
       "traffic is handled: try the config with \"set-testing-config\" first.\n"
       "\n" +
           pickedAndReached + exitCodes +
           "  0   the gateway config was swapped\n"
           "  1   the config has errors, the support server is unreachable or it refused the request\n" +
           contact},
      {"diff-config",
       "\n"
       "Validates a config file like \"check\" and, when it has no errors, sends it to the support\n"
       "server of a running gateway, which compares it with its live config and changes nothing.\n"
       "Prints what \"swap-config\" with the same file would change: the servers, routes, rules and\n"
       "auth methods it would add (+), change (~, with the keys that differ) or remove (-), the\n"
       "GlobalConfig keys it would change, and the fingerprints of both configs (the running one\n"
       "is the hash label of gw_config_info and the fingerprint of the swap and reload logs).\n"
       "\n" +
           pickedAndReached + exitCodes +
           "  0   the differences were shown, or that there are none\n"
           "  1   the config has errors, the support server is unreachable or it refused the request\n" +
           contact},
      {"release-testing-config",
       "\n"
       "Asks the support server of a running gateway to drop its testing config.\n"
       "\n"
       "The support server is reached with --sHost, --sPort and --sToken (SUPPORT_HOST, SUPPORT_PORT,\n"
       "SUPPORT_TOKEN).\n" +
           exitCodes +
           "  0   the testing config was released\n"
           "  1   no testing config is set, the support server is unreachable or it refused the request\n" +
           contact},
      {"docs",
       "\n"
       "Velquor API Gateway documentation:\n"
       "configuration reference, deployment guides and the support server routes.\n"
       "\n"
       "Questions or bugs? Write to support@velquor.dev\n"},
      {"request-feature",
       "\n"
       "Got an idea that would make the Velquor API Gateway Bundle better? We'd love to hear it.\n"},
      {"report-bug",
       "\n"
       "Found something that does not behave as expected in the Velquor API Gateway Bundle?\n"
       "This prints how to report it, with the version to include.\n"},
  };
  Commands commands;
  EXPECT_EQ(commands.longHelp, expected);
}

TEST(HelpCommandsTest, ShortHelpFlagsAndExamples) {
  struct Case {
    std::string command, description, options, footer;
  };
  const std::string support =
      "--sHost|host of the support server (defaults to $SUPPORT_HOST)\n"
      "--sPort|port of the support server (defaults to $SUPPORT_PORT)\n"
      "--sToken|bearer token of the support server. never logged (defaults to $SUPPORT_TOKEN)\n"
      "--sTimeout|max time to wait for the support server, e.g. 30s (defaults to $SUPPORT_TIMEOUT)\n";
  const std::string configPath =
      "--gConfigPath|name of the gateway YAML config file inside /etc/velquor-beta/gateway/ (defaults to "
      "$GATEWAY_CONFIG_PATH)\n";
  const Case cases[] = {
      {"set-testing-config", "Load a testing config into the running gateway",
       "-h,--help|help for set-testing-config\n" + configPath + support,
       "Examples:\n"
       "  velquor set-testing-config --gConfigPath testing.yaml --sToken $TOKEN\n"
       "  GATEWAY_CONFIG_PATH=testing.yaml SUPPORT_TOKEN=$TOKEN velquor set-testing-config\n"},
      {"release-testing-config", "Release the testing config of the running gateway",
       "-h,--help|help for release-testing-config\n" + support,
       "Examples:\n  velquor release-testing-config --sToken $TOKEN\n"},
      {"swap-config", "Swap the config of the running gateway",
       "-h,--help|help for swap-config\n" + configPath + support,
       "Examples:\n"
       "  velquor swap-config --gConfigPath gateway.yaml --sToken $TOKEN\n"
       "  GATEWAY_CONFIG_PATH=gateway.yaml SUPPORT_TOKEN=$TOKEN velquor swap-config\n"},
      {"diff-config", "Show what swapping a config file would change",
       "-h,--help|help for diff-config\n" + configPath + support,
       "Examples:\n"
       "  velquor diff-config --gConfigPath gateway.yaml --sToken $TOKEN\n"
       "  GATEWAY_CONFIG_PATH=gateway.yaml SUPPORT_TOKEN=$TOKEN velquor diff-config\n"},
      {"docs", "Velquor documentation", "-h,--help|help for docs\n", "Examples:\n  velquor docs\n"},
      {"request-feature", "Tell us what the gateway is missing", "-h,--help|help for request-feature\n",
       "Examples:\n  velquor request-feature\n"},
      {"report-bug", "Report something that is not working", "-h,--help|help for report-bug\n",
       "Examples:\n  velquor report-bug\n"},
  };
  Commands commands;
  ASSERT_EQ(commands.registry.commands.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const CLI::App* app = commands.registry.commands[i].app;
    EXPECT_EQ(app->get_name(), c.command);
    EXPECT_EQ(app->get_description(), c.description) << c.command;
    std::string options;
    for (const CLI::Option* option : app->get_options())
      options += option->get_name(false, true) + "|" + option->get_description() + "\n";
    EXPECT_EQ(options, c.options) << c.command;
    EXPECT_EQ(app->get_footer(), c.footer) << c.command;
  }
}

}  // namespace
}  // namespace velquor::supportctl
