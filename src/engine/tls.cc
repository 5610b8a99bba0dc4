/*
 * Loads PEM certificates and builds the OpenSSL contexts and per-connection settings for both ends
 * of TLS. On the server side, loadTlsCertificate produces an object that the caller's function
 * hands back during a handshake, where certificateCallback installs it on that one connection. On
 * the client side, makeClientTlsContext decides which roots are trusted, then prepareClientTls and
 * offerHttp2 set up a single connection and must run before its handshake; tlsChoseHttp2 has an
 * answer only after it. Failed PEM reads clear OpenSSL's per-thread error queue, so that stale
 * entries do not surface in a later call.
 */
#include "engine/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace velquor::engine {
namespace {

// Owns its three OpenSSL objects. The free functions accept null, so a certificate abandoned
// halfway through loading is destroyed correctly too.
class TlsCertificateImpl final : public TlsCertificate {
 public:
  ~TlsCertificateImpl() override {
    X509_free(leaf);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
  }
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;
};

// Keeps the context and the certificate function in one allocation, because the context's callback
// holds only a raw pointer to this struct.
struct ServerTls {
  explicit ServerTls(std::function<std::shared_ptr<const TlsCertificate>()> c)
      : ctx(ssl::context::tls_server), certificate(std::move(c)) {}
  ssl::context ctx;
  std::function<std::shared_ptr<const TlsCertificate>()> certificate;
};

int certificateCallback(SSL* ssl, void* arg) {
  auto* holder = static_cast<ServerTls*>(arg);
  // The local shared_ptr keeps the certificate alive during the call; OpenSSL then takes its own
  // references, so the function may return a different certificate next time.
  auto cert = holder->certificate();
  auto* impl = dynamic_cast<const TlsCertificateImpl*>(cert.get());
  // Returning 0 ends the handshake with an error; this covers a null certificate as well as
  // another implementation of TlsCertificate.
  if (!impl) return 0;
  return SSL_use_cert_and_key(ssl, impl->leaf, impl->key, impl->chain, 1) == 1 ? 1 : 0;
}

// The server's preference order; a client offering neither gets no ALPN answer and speaks
// HTTP/1.1.
constexpr unsigned char kAlpnH2AndHttp11[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* offerHttp2) {
  const bool h2 = offerHttp2 != nullptr;
  const unsigned char* server = h2 ? kAlpnH2AndHttp11 : kAlpnHttp11;
  const unsigned serverLen = h2 ? sizeof kAlpnH2AndHttp11 : sizeof kAlpnHttp11;
  unsigned char* selected = nullptr;
  // The first list passed sets the priority: a client listing http/1.1 before h2 still gets h2
  // when the server offers both.
  if (SSL_select_next_proto(&selected, outlen, server, serverLen, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::shared_ptr<ssl::context> makeServerTlsContext(std::function<std::shared_ptr<const TlsCertificate>()> certificate,
                                                   bool offerHttp2) {
  auto holder = std::make_shared<ServerTls>(std::move(certificate));
  SSL_CTX* ctx = holder->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cert_cb(ctx, certificateCallback, holder.get());
  // Any non-null argument means "offer h2".
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, offerHttp2 ? holder.get() : nullptr);
  // Aliasing pointer: it points at the context but shares ownership of the whole holder. Keep it
  // as long as handshakes run, since an SSL object's own reference to the SSL_CTX does not keep
  // the holder alive.
  return std::shared_ptr<ssl::context>(holder, &holder->ctx);
}

void offerHttp2(SSL* ssl) {
  SSL_set_alpn_protos(ssl, kAlpnH2AndHttp11, sizeof kAlpnH2AndHttp11);
}

bool tlsChoseHttp2(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  // Without an ALPN answer len is 0, so the null proto is not dereferenced.
  return len == 2 && proto[0] == 'h' && proto[1] == '2';
}

base::Result<std::shared_ptr<ssl::context>> makeClientTlsContext(const http::TlsClientConfig& config) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Returns before the roots are looked at, so an unusable bundle goes unreported in this mode.
  if (config.insecureSkipVerify) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  ctx->set_verify_mode(ssl::verify_peer);
  if (config.rootCertificatesPem) {
    X509_STORE* store = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(config.rootCertificatesPem->data(), static_cast<int>(config.rootCertificatesPem->size()));
    int added = 0;
    // Stops at the first block that cannot be read, which includes the normal end of input;
    // certificates added before it still count.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      // The store holds its own reference, so this one is released whether or not the add
      // succeeded.
      X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
    if (added == 0) {
      X509_STORE_free(store);
      return base::fail("no valid certs found");
    }
    SSL_CTX_set_cert_store(native, store);  // takes ownership; replaces the system roots
  } else {
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return base::fail(ec.message());
  }
  return ctx;
}

bool prepareClientTls(SSL* ssl, const std::string& hostname, bool verify) {
  error_code ec;
  auto ip = asio::ip::make_address(hostname, ec);
  // Not an IP literal, so treat it as a name. SNI carries only names, which is why the other
  // branch sends none and matches the address against the certificate instead.
  if (ec) {
    if (SSL_set_tlsext_host_name(ssl, hostname.c_str()) != 1) return false;
    if (verify && SSL_set1_host(ssl, hostname.c_str()) != 1) return false;
  } else if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str()) != 1) return false;
  }
  return true;
}


base::Result<std::shared_ptr<const TlsCertificate>> loadTlsCertificate(std::string_view certPem,
                                                                       std::string_view keyPem) {
  auto cert = std::make_shared<engine::TlsCertificateImpl>();
  BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  // The first certificate in the input must be the server's own; those after it become the chain,
  // in file order.
  cert->leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (!cert->leaf) {
    BIO_free(bio);
    ERR_clear_error();
    return base::fail("failed to find any PEM data in certificate input");
  }
  cert->chain = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(cert->chain, extra);
  ERR_clear_error();
  BIO_free(bio);
  bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  cert->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert->key) {
    ERR_clear_error();
    return base::fail("failed to find any PEM data in key input");
  }
  // Catches a mismatched pair at load time rather than in each handshake.
  if (X509_check_private_key(cert->leaf, cert->key) != 1) {
    ERR_clear_error();
    return base::fail("private key does not match public key");
  }
  return std::shared_ptr<const TlsCertificate>(std::move(cert));
}

}  // namespace velquor::engine
