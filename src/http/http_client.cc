/*
 * Runs one HTTP transfer on the calling thread and turns its outcome into an answer or a failure
 * text. send() picks a libcurl handle, fresh or kept by the thread, sets the options the request
 * asks for and blocks in curl_easy_perform. During that call libcurl hands body bytes, header
 * lines and progress ticks to the callbacks, which reach the answer or the cancel flag through
 * pointers set beside them. Those pointers lead into send()'s frame or the request, so both must
 * stay alive until the transfer ends.
 */
#include "http/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace velquor::http {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Received {
  Answer* answer;
  std::size_t limit;
};

std::size_t keepAnswer(char* data, std::size_t size, std::size_t count, void* target) {
  auto& received = *static_cast<Received*>(target);
  std::string& body = received.answer->body;
  const std::size_t length = size * count;
  // Cannot wrap below zero, as the body never grows past the limit. With a limit of 10 and 8 bytes
  // held, a chunk of 5 adds 2 and sets cut; a chunk of 2 fits and leaves cut false.
  const std::size_t room = received.limit - body.size();
  if (length > room) {
    body.append(data, room);
    received.answer->cut = true;
    return 0;  // ends the transfer
  }
  body.append(data, length);
  return length;
}

struct KeptHeader {
  std::string_view name;
  std::string* value;
};

// Keeps the named header of the final answer: a redirect's status line starts over.
std::size_t keepHeader(char* data, std::size_t size, std::size_t count, void* target) {
  // Each path returns the full length, since libcurl takes any other count as an error and ends
  // the transfer.
  auto& kept = *static_cast<KeptHeader*>(target);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    kept.value->clear();
    return length;
  }
  const std::size_t colon = line.find(':');
  // A line without a colon, such as the blank one ending the head, gives npos and drops out here
  // too. For "Cache-Control" the colon must stand at index 13, so names of another length skip the
  // letter comparison.
  if (colon != kept.name.size()) return length;
  for (std::size_t i = 0; i < colon; ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(kept.name[i])))
      return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  kept.value->assign(value);
  return length;
}

// A nonzero result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, which send() reports
// as "cancelled".
int cancelWhenAsked(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0;
}

// libcurl wants this before any other call, once per process; never undone.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

base::Result<Answer> send(const OutgoingRequest& request) {
  // libcurl reads a zero limit as none at all.
  if (request.timeout.count() <= 0) return base::fail(request.timeoutText);
  initCurlOnce();
  thread_local std::unique_ptr<CURL, CurlDeleter> kept;
  std::unique_ptr<CURL, CurlDeleter> owned;
  CURL* h = nullptr;
  if (request.reuseConnection) {
    if (!kept) kept.reset(curl_easy_init());
    h = kept.get();
    // Also drops the previous call's options, so a body or certificates set then do not carry over
    // to this request.
    if (h) curl_easy_reset(h);  // keeps the connection cache
  } else {
    owned.reset(curl_easy_init());
    h = owned.get();
  }
  if (!h) return base::fail("could not set up the HTTP client");

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  auto addHeader = [&headers](const std::string& line) {
    // Returns the head of the list, which is the old pointer once the list has entries. Resetting
    // without the release would free the list just extended.
    if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();  // now owned by `grown`
      headers.reset(grown);
    }
  };
  addHeader("Expect:");  // libcurl would wait for a "100 Continue" before larger bodies
  for (const auto& line : request.headerLines) addHeader(line);

  Answer answer;
  Received received{&answer, request.maxAnswerBytes};
  char errorText[CURL_ERROR_SIZE] = {};
  const std::string method(request.method);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.protocols);
  if (request.bypassProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (!request.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keepAnswer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  if (request.body) {
    // libcurl does not copy these bytes; the explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  // A body already implies POST and its absence GET, so only other methods need naming, such as
  // PUT with a body.
  if (method != (request.body ? "POST" : "GET")) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.maxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.maxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols);
  }
  curl_blob ca{const_cast<char*>(request.caPem.data()), request.caPem.size(), CURL_BLOB_NOCOPY};
  if (!request.caPem.empty()) {
    // The bundle replaces the system's roots, the folder of them included.
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (request.cancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, cancelWhenAsked);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, request.cancel);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  KeptHeader keptHeader{request.keepHeader, &answer.header};
  if (!request.keepHeader.empty()) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, keepHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &keptHeader);
  }

  const CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  if (request.reuseConnection) {
    // The handle outlives this call: it must not keep pointers into this frame.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  }
  // keepAnswer stops an overlong transfer by returning a short count, which surfaces as a write
  // error; cut tells that from a real one.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && answer.cut)) return answer;
  if (code == CURLE_OPERATION_TIMEDOUT) return base::fail(request.timeoutText);
  if (code == CURLE_ABORTED_BY_CALLBACK) return base::fail("cancelled");
  if (code == CURLE_COULDNT_CONNECT) {
    // libcurl's own text carries the time it took, which says nothing here.
    long osError = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError);
    return base::fail(osError != 0 ? "connection failed: " + std::string(std::strerror(static_cast<int>(osError)))
                                   : std::string("connection failed"));
  }
  // libcurl does not fill the buffer for every error, so an empty one falls back to the code's
  // general text.
  return base::fail(errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code)));
}

}  // namespace velquor::http
