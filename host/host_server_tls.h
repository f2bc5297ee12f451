// The server's side of TLS: the contexts it presents (its own leaf, and in
// the fault mode of test builds the other faces a client must refuse) and
// one session over an accepted socket.
//
//   host_server_tls::make_context         TLS 1.2 and 1.3 over one leaf
//   host_server_tls::make_fault_contexts  the second, chained and expired faces
//   host_server_tls::TlsStream            the handshake, reads and writes
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "host/host_identity.h"
#include "platform/tcp_socket.h"

namespace qm::host_server_tls {

using ContextPtr = std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)>;

// A server context presenting `certificate` (followed by `chain` when
// given) over `key`: TLS 1.2 and 1.3, the library's default suites.
SSL_CTX* make_context(X509* certificate, EVP_PKEY* key, X509* chain);

// The fault mode's other faces, in the order of FaultPlan::Certificate
// after `own`: a second leaf with a key of its own, the host's leaf with an
// intermediate after it, and an expired leaf over the host's key.
std::vector<ContextPtr> make_fault_contexts(const HostIdentity& identity);

// One TLS session over an accepted socket.
class TlsStream {
 public:
  TlsStream(SSL_CTX* context, int fd) : ssl_(SSL_new(context), SSL_free) {
    // Writes pass MSG_NOSIGNAL: a client gone mid-reply fails the write
    // instead of ending the host.
    if (BIO* bio = tcp_socket::new_bio(fd); bio != nullptr && ssl_) {
      SSL_set_bio(ssl_.get(), bio, bio);
    }
  }
  bool handshake() {
    ERR_clear_error();
    return SSL_accept(ssl_.get()) == 1;
  }
  // At least one byte, or 0 at the end or on any failure (time-out included).
  std::size_t read_some(std::span<char> into) {
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), into.data(),
                           static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX)));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ERR_clear_error();
      const int n = SSL_write(ssl_.get(), bytes.data(),
                              static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_notify() {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
  }

 private:
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
};

}  // namespace qm::host_server_tls
