// TLS over a TCP socket with buffers that exist only while bytes are in them.
//
// OpenSSL reads and writes records through a BIO on two buffers of this stream: ciphertext
// read from the socket waits in one, ciphertext to send in the other. The socket's own
// asynchronous operations fill and drain them. Asio's ssl::stream keeps four 17 KiB buffers
// for as long as the connection lives; here the outgoing buffer goes back to the worker's
// free list after every write, the incoming one when the connection goes idle, and
// OpenSSL's record buffers with it.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include "engine/io_basics.h"

namespace velquor::engine {

class TlsStream {
 public:
  using executor_type = asio::any_io_executor;

  TlsStream(tcp::socket socket, ssl::context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  template <class Token>
  auto async_handshake(ssl::stream_base::handshake_type type, Token&& token) {
    if (type == ssl::stream_base::server) SSL_set_accept_state(ssl_);
    else SSL_set_connect_state(ssl_);
    return asio::async_compose<Token, void(error_code)>(Op<Handshake, false>{*this, {}}, token, socket_);
  }

  // Plaintext into the first non-empty buffer of `buffers`.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::mutable_buffer b(*it); b.size() > 0) {
        first = b;
        break;
      }
    return asio::async_compose<Token, void(error_code, std::size_t)>(Op<Read, true>{*this, {first}}, token, socket_);
  }

  // Encrypts as much of `buffers` as one write takes (all of it up to kMaxPlainPerWrite)
  // and sends it.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    Write write;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && write.count < Write::kMaxPieces; ++it)
      if (asio::const_buffer b(*it); b.size() > 0) write.pieces[write.count++] = b;
    return asio::async_compose<Token, void(error_code, std::size_t)>(Op<Write, true>{*this, write}, token, socket_);
  }

  // Gives back what is held and empty: the incoming buffer unless a read waits on it, and
  // OpenSSL's record buffers unless a record is half read. The next read starts small.
  void releaseIdleBuffers();

  static constexpr std::size_t kMaxPlainPerWrite = 32 * 1024;

 private:
  // What an operation needs next from the socket.
  enum class Next { done, read, write };

  struct Handshake {
    Next step(TlsStream& s, error_code& ec, std::size_t& result) { return s.handshakeStep(ec, result); }
  };
  struct Read {
    asio::mutable_buffer into;
    Next step(TlsStream& s, error_code& ec, std::size_t& result) { return s.readStep(into, ec, result); }
  };
  struct Write {
    static constexpr int kMaxPieces = 16;
    asio::const_buffer pieces[kMaxPieces];
    int count = 0;
    bool encrypted = false;
    error_code failure;
    Next step(TlsStream& s, error_code& ec, std::size_t& result) { return s.writeStep(*this, ec, result); }
  };

  // One operation: steps of OpenSSL, with socket reads and writes between them as it asks.
  template <class Step, bool withSize>
  struct Op {
    TlsStream& s;
    Step step;
    enum class State { start, reading, writing, posted } state = State::start;
    std::size_t result = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case State::posted:
          return finish(self, ec);
        case State::reading:
          ec = s.afterSocketRead(ec, n);
          if (ec) return finish(self, ec);
          break;
        case State::writing:
          ec = s.afterSocketWrite(ec);
          if (ec) return finish(self, ec);
          break;
        case State::start:
          break;
      }
      const bool first = state == State::start;
      error_code stepEc;
      switch (step.step(s, stepEc, result)) {
        case Next::done:
          if (!first) return finish(self, stepEc);
          // Completing inside the initiation would resume the caller there: post instead.
          state = State::posted;
          return asio::post(s.socket_.get_executor(), asio::append(std::move(self), stepEc, std::size_t{0}));
        case Next::read:
          state = State::reading;
          s.reading_ = true;
          return s.socket_.async_read_some(s.inputSpace(), std::move(self));
        case Next::write:
          state = State::writing;
          s.writing_ = true;
          return asio::async_write(s.socket_, asio::buffer(s.out_.data + s.out_.begin, s.out_.end - s.out_.begin),
                                   std::move(self));
      }
    }

    template <class Self>
    void finish(Self& self, error_code ec) {
      if constexpr (withSize) self.complete(ec, ec ? 0 : result);
      else self.complete(ec);
    }
  };

  // A block from the worker's free lists with a window of bytes in it.
  struct Bytes {
    char* data = nullptr;
    std::size_t capacity = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
  };

  Next handshakeStep(error_code& ec, std::size_t& result);
  Next readStep(asio::mutable_buffer into, error_code& ec, std::size_t& result);
  Next writeStep(Write& write, error_code& ec, std::size_t& result);
  // After an OpenSSL call that failed with `rv`: the socket operation it waits for, or the error.
  Next afterFailure(int rv, error_code& ec);
  asio::mutable_buffer inputSpace();
  // Sends what a read made OpenSSL say (an alert, a key update's answer) when no write runs.
  void sendRepliesNow();
  error_code afterSocketRead(error_code ec, std::size_t n);
  error_code afterSocketWrite(error_code ec);
  void reserveOutput(std::size_t bytes);
  void giveBack(Bytes& b);

  friend struct TlsStreamBio;
  int bioRead(char* to, int size);
  int bioWrite(const char* from, int size);

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  Bytes in_;   // ciphertext read from the socket, not yet taken by OpenSSL
  Bytes out_;  // ciphertext for the socket
  // Ciphertext OpenSSL produced while a socket write was running (a reply to a message
  // that came with a read); sent by the next write.
  std::string spill_;
  bool writing_ = false;      // a socket write is running on out_
  bool reading_ = false;      // a socket read is running into in_
  bool quiet_ = true;        // idle lately: the next read takes a small buffer
  bool idle_ = false;        // declared idle, and nothing read since
  bool socketEnded_ = false; // the peer closed its side of the TCP connection
};

}  // namespace velquor::engine
