#include "engine/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace velquor::engine {
namespace {

// A busy connection reads up to a full record at a time; an idle one waits with a buffer
// that holds a typical small request.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kQuietReadSize = 2 * 1024;
// Room for the record framing of one record: header, tag, padding of the usual ciphers.
constexpr std::size_t kRecordOverhead = 64;
constexpr std::size_t kMaxRecordPlain = 16 * 1024;

}  // namespace

// The BIO through which OpenSSL reaches a TlsStream's buffers.
struct TlsStreamBio {
  static int write(BIO* bio, const char* from, int size) {
    return static_cast<TlsStream*>(BIO_get_data(bio))->bioWrite(from, size);
  }
  static int read(BIO* bio, char* to, int size) {
    BIO_clear_retry_flags(bio);
    int n = static_cast<TlsStream*>(BIO_get_data(bio))->bioRead(to, size);
    if (n == 0) BIO_set_retry_read(bio);
    return n == 0 ? -1 : n;
  }
  static long control(BIO*, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH:
      case BIO_CTRL_DUP:
        return 1;
      default:
        return 0;
    }
  }
  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }
  static const BIO_METHOD* method() {
    static const BIO_METHOD* made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velquor tls stream");
      BIO_meth_set_write(m, write);
      BIO_meth_set_read(m, read);
      BIO_meth_set_ctrl(m, control);
      BIO_meth_set_create(m, create);
      return m;
    }();
    return made;
  }
};

TlsStream::TlsStream(tcp::socket socket, ssl::context& ctx) : socket_(std::move(socket)) {
  ssl_ = SSL_new(ctx.native_handle());
  if (!ssl_) throw std::bad_alloc();
  BIO* bio = BIO_new(TlsStreamBio::method());
  if (!bio) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one reference, taken by the SSL object
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
  giveBack(in_);
  giveBack(out_);
}

void TlsStream::giveBack(Bytes& b) {
  if (b.data) giveReadBlock(b.data, b.capacity);
  b = {};
}

void TlsStream::releaseIdleBuffers() {
  quiet_ = true;
  idle_ = true;
  if (!reading_ && in_.size() == 0) giveBack(in_);
  if (!writing_ && out_.size() == 0) giveBack(out_);
  SSL_free_buffers(ssl_);  // refused (harmlessly) while a record is partly read or written
}

int TlsStream::bioRead(char* to, int size) {
  const std::size_t n = std::min(in_.size(), static_cast<std::size_t>(size));
  if (n == 0) return 0;
  std::memcpy(to, in_.data + in_.begin, n);
  in_.begin += n;
  if (in_.begin == in_.end) in_.begin = in_.end = 0;
  return static_cast<int>(n);
}

int TlsStream::bioWrite(const char* from, int size) {
  if (writing_) {
    spill_.append(from, static_cast<std::size_t>(size));
    return size;
  }
  reserveOutput(static_cast<std::size_t>(size));
  std::memcpy(out_.data + out_.end, from, static_cast<std::size_t>(size));
  out_.end += static_cast<std::size_t>(size);
  return size;
}

void TlsStream::reserveOutput(std::size_t bytes) {
  if (out_.capacity - out_.end >= bytes) return;
  const std::size_t needed = out_.size() + bytes;
  std::size_t capacity = 1024;
  while (capacity < needed) capacity <<= 1;
  auto* data = static_cast<char*>(takeReadBlock(capacity));
  if (out_.size()) std::memcpy(data, out_.data + out_.begin, out_.size());
  const std::size_t size = out_.size();
  giveBack(out_);
  out_ = {data, capacity, 0, size};
}

asio::mutable_buffer TlsStream::inputSpace() {
  // Only called once OpenSSL took every byte read before.
  const std::size_t want = quiet_ ? kQuietReadSize : kReadSize;
  if (in_.capacity != want) {
    giveBack(in_);
    in_ = {static_cast<char*>(takeReadBlock(want)), want, 0, 0};
  }
  return asio::buffer(in_.data, in_.capacity);
}

error_code TlsStream::afterSocketRead(error_code ec, std::size_t n) {
  reading_ = false;
  if (ec == asio::error::eof) {
    socketEnded_ = true;
    return {};  // OpenSSL decides whether the stream ended cleanly
  }
  if (ec) return ec;
  idle_ = false;
  in_.begin = 0;
  in_.end = n;
  if (n == in_.capacity) quiet_ = false;  // more may be waiting: read in large pieces
  return {};
}

error_code TlsStream::afterSocketWrite(error_code ec) {
  writing_ = false;
  giveBack(out_);
  // The last answer of a connection that went idle meanwhile: OpenSSL's write buffer,
  // taken again for it, goes too.
  if (idle_) SSL_free_buffers(ssl_);
  if (!ec && !spill_.empty()) {
    reserveOutput(spill_.size());
    std::memcpy(out_.data, spill_.data(), spill_.size());
    out_.end = spill_.size();
    spill_.clear();
  }
  return ec;
}

TlsStream::Next TlsStream::afterFailure(int rv, error_code& ec) {
  switch (SSL_get_error(ssl_, rv)) {
    case SSL_ERROR_WANT_READ:
      if (out_.size()) return Next::write;  // what OpenSSL said first goes out first
      if (socketEnded_) {
        ec = ssl::error::stream_truncated;
        return Next::done;
      }
      return Next::read;
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      ec = asio::error::eof;
      return Next::done;
    case SSL_ERROR_SSL:
      ec = error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
      return Next::done;
    default:  // no system call fails inside this BIO
      if (unsigned long e = ERR_get_error()) ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
      else ec = ssl::error::stream_truncated;
      return Next::done;
  }
}

TlsStream::Next TlsStream::handshakeStep(error_code& ec, std::size_t&) {
  ERR_clear_error();
  const int rv = SSL_do_handshake(ssl_);
  if (rv == 1) return out_.size() ? Next::write : Next::done;
  const Next next = afterFailure(rv, ec);
  // A refusal still sends its alert.
  return next == Next::done && out_.size() ? Next::write : next;
}

void TlsStream::sendRepliesNow() {
  if (writing_ || out_.size() == 0) return;
  const ssize_t n = ::send(socket_.native_handle(), out_.data + out_.begin, out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) out_.begin += static_cast<std::size_t>(n);
  if (out_.size() == 0) giveBack(out_);
}

TlsStream::Next TlsStream::readStep(asio::mutable_buffer into, error_code& ec, std::size_t& result) {
  if (into.size() == 0) return Next::done;
  ERR_clear_error();
  std::size_t n = 0;
  const bool read = SSL_read_ex(ssl_, into.data(), into.size(), &n) == 1;
  // A read runs beside the connection's writes, so it does not wait to send: what the
  // socket does not take now goes with the next write.
  sendRepliesNow();
  if (read) {
    result = n;
    return Next::done;
  }
  const Next next = afterFailure(0, ec);
  return next == Next::write ? (socketEnded_ ? (ec = ssl::error::stream_truncated, Next::done) : Next::read) : next;
}

TlsStream::Next TlsStream::writeStep(Write& write, error_code& ec, std::size_t& result) {
  if (write.encrypted) {  // sent: a spill may follow, and a refusal's alert came before its error
    ec = write.failure;
    return out_.size() ? Next::write : Next::done;
  }
  write.encrypted = true;
  std::size_t plain = 0;
  for (int i = 0; i < write.count; ++i) plain += write.pieces[i].size();
  plain = std::min(plain, kMaxPlainPerWrite);
  reserveOutput(plain + (plain / kMaxRecordPlain + write.count + 1) * kRecordOverhead);
  ERR_clear_error();
  // Small pieces (a head, a chunk's framing, a short body) share a record: one record per
  // piece would cost a record's framing each and, for some peers, a read each.
  thread_local char gathered[kMaxRecordPlain];
  int piece = 0;
  std::size_t offset = 0;  // into write.pieces[piece]
  while (result < plain) {
    const char* data = static_cast<const char*>(write.pieces[piece].data()) + offset;
    std::size_t size = std::min(write.pieces[piece].size() - offset, plain - result);
    if (size < kMaxRecordPlain && size < plain - result) {
      size = 0;
      for (int p = piece; size < kMaxRecordPlain && result + size < plain; ++p) {
        const std::size_t from = p == piece ? offset : 0;
        const std::size_t take = std::min({write.pieces[p].size() - from, kMaxRecordPlain - size, plain - result - size});
        std::memcpy(gathered + size, static_cast<const char*>(write.pieces[p].data()) + from, take);
        size += take;
      }
      data = gathered;
    }
    size = std::min(size, kMaxRecordPlain);
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, data, size, &n) != 1) {
      if (result > 0) break;  // send what was taken; the error comes again with the next write
      // No write waits for a read here (renegotiation is off): anything but done fails.
      if (afterFailure(0, write.failure) != Next::done || !write.failure) write.failure = ssl::error::stream_truncated;
      ec = write.failure;
      break;
    }
    result += n;
    for (std::size_t left = n; left > 0;) {
      const std::size_t inPiece = write.pieces[piece].size() - offset;
      if (left < inPiece) {
        offset += left;
        break;
      }
      left -= inPiece;
      ++piece;
      offset = 0;
    }
    if (n < size) break;
  }
  return out_.size() ? Next::write : Next::done;
}

}  // namespace velquor::engine
