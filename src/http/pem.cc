/*
 * Counts certificates by parsing PEM text with OpenSSL.
 */
#include "http/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace velquor::http {

int countPemCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    X509_free(cert);
  }
  // Reaching the end also queues an error, which later OpenSSL calls on this thread could misread.
  ERR_clear_error();
  BIO_free(bio);
  return count;
}

}  // namespace velquor::http
