/*
 * Builds OpenSSL client contexts that leave the decision on a server's certificate to a
 * CertificateVerifier, which either compares a pin or records it. build() makes the context and
 * hands it the verifier's address; during a handshake OpenSSL calls verify_server_certificate,
 * which encodes the leaf, counts what came after it, asks the verifier and leaves the verdict on
 * the session, where refused_certificate() reads it back. The verifier is reached through a raw
 * pointer, so a HostTlsConfig has to outlive the handshakes of the sessions made from it.
 */
#include "backup/transport/host_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>

#include "backup/objects/errors/destination.h"

namespace qm {
namespace host_tls_detail {

// The verifier's mark of a refusal, left on the session as its verify
// result. OpenSSL itself never raises this code.
constexpr long kRefusedMark = X509_V_ERR_APPLICATION_VERIFICATION;
constexpr std::string_view kProvider = "OpenSSL default provider";

// The DER of the leaf; empty when it cannot be encoded (refused then).
std::vector<std::uint8_t> der_of(X509* leaf) {
  const int size = i2d_X509(leaf, nullptr);
  if (size <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  // The call above, with a null output, just measured the encoding. This one writes it and moves
  // the pointer it is given past the end, so it gets a copy of the data pointer.
  unsigned char* out = der.data();
  if (i2d_X509(leaf, &out) != size) return {};
  return der;
}

// The certificate-verification callback: stands in for OpenSSL's chain
// building and leaves its verdict as the session's verify result.
int verify_server_certificate(X509_STORE_CTX* store, void* verifier) {
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  const STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
  const int count = presented ? sk_X509_num(presented) : 0;
  // The presented stack includes the leaf itself: three certificates give 2, a lone leaf gives 0,
  // and so does a missing or empty stack.
  const std::size_t after_leaf = count > 1 ? static_cast<std::size_t>(count - 1) : 0;
  const std::vector<std::uint8_t> der = leaf ? der_of(leaf) : std::vector<std::uint8_t>{};
  const bool accepted =
      !der.empty() &&
      static_cast<const CertificateVerifier*>(verifier)->check_server_certificate(der, after_leaf);
  // OpenSSL copies this error to the session's verify result, where it outlasts the store. The 0
  // returned below then fails the handshake.
  X509_STORE_CTX_set_error(store, accepted ? X509_V_OK : kRefusedMark);
  return accepted ? 1 : 0;
}

std::unexpected<SvcFileError> no_protocol_version() {
  return std::unexpected(
      SvcFileError(svc_error::DestinationUnavailable{std::string(host_tls::kNoProtocolVersion)}));
}

std::expected<HostTlsConfig, SvcFileError> build(std::unique_ptr<CertificateVerifier> verifier) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) return no_protocol_version();
  // From here the config owns the context, so an early return below frees it through the
  // destructor.
  HostTlsConfig config(std::move(verifier), context);
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    return no_protocol_version();
  }
  // Every connection is a fresh handshake: a resumed session would skip the
  // certificate, and with it the pin.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // Without SSL_VERIFY_PEER a client would carry on with the handshake even after the callback had
  // refused.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // The argument is the address of the verifier on the heap, which stays the same when config is
  // moved out to the caller. The const_cast just fits the void* parameter; the callback casts back
  // to const.
  SSL_CTX_set_cert_verify_callback(context, verify_server_certificate,
                                   const_cast<CertificateVerifier*>(&config.verifier()));
  return config;
}

// "Name { field: value, provider: ... }", the pin in its display form.
template <class Value>
std::string describe(std::string_view verifier, std::string_view field, const Value& value) {
  svc_error::DebugFields fields;
  fields.field(field, value).field("provider", kProvider);
  return std::string(verifier) + std::move(fields).take();
}

std::optional<std::string> shown(const std::optional<CertificatePin>& pin) {
  if (!pin) return std::nullopt;
  return fingerprint::to_hex(*pin);
}

}  // namespace host_tls_detail

void CapturedPinSlot::store(const CertificatePin& pin) {
  const std::lock_guard lock(mutex_);
  pin_ = pin;
}

std::optional<CertificatePin> CapturedPinSlot::get() const {
  const std::lock_guard lock(mutex_);
  return pin_;
}

bool PinnedCertificateVerifier::check_server_certificate(std::span<const std::uint8_t> leaf_der,
                                                         std::size_t sent_after_leaf) const {
  return sent_after_leaf == 0 && fingerprint::of_der(leaf_der) == expected_;
}

std::string PinnedCertificateVerifier::debug() const {
  return host_tls_detail::describe("PinnedCertificateVerifier", "expected",
                                   fingerprint::to_hex(expected_));
}

bool CapturingCertificateVerifier::check_server_certificate(std::span<const std::uint8_t> leaf_der,
                                                            std::size_t sent_after_leaf) const {
  if (sent_after_leaf != 0) return false;
  // This runs in mid-handshake, before the server has proved that it holds the leaf's key, so a
  // filled slot does not by itself mean that the handshake completed.
  captured_->store(fingerprint::of_der(leaf_der));
  return true;
}

std::string CapturingCertificateVerifier::debug() const {
  return host_tls_detail::describe("CapturingCertificateVerifier", "captured",
                                   host_tls_detail::shown(captured_->get()));
}

HostTlsConfig::HostTlsConfig(std::unique_ptr<CertificateVerifier> verifier, SSL_CTX* context)
    : verifier_(std::move(verifier)), context_(context) {}

HostTlsConfig::~HostTlsConfig() {
  if (context_) SSL_CTX_free(context_);
}

// The null left behind keeps the moved-from object's destructor from freeing the context a second
// time. Its verifier is gone too, so verifier() must not be called on it.
HostTlsConfig::HostTlsConfig(HostTlsConfig&& other) noexcept
    : verifier_(std::move(other.verifier_)), context_(std::exchange(other.context_, nullptr)) {}

HostTlsConfig& HostTlsConfig::operator=(HostTlsConfig&& other) noexcept {
  if (this != &other) {
    // The old context is released before the verifier that its callback points to is replaced.
    if (context_) SSL_CTX_free(context_);
    verifier_ = std::move(other.verifier_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

namespace host_tls {

std::expected<HostTlsConfig, SvcFileError> client_config(const CertificatePin& pin) {
  return host_tls_detail::build(std::make_unique<PinnedCertificateVerifier>(pin));
}

std::expected<std::shared_ptr<const HostTlsConfig>, SvcFileError> pinned_config(
    const CertificatePin& pin) {
  auto config = client_config(pin);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::make_shared<const HostTlsConfig>(std::move(*config));
}

std::expected<CapturingConfig, SvcFileError> capturing_config() {
  auto captured = std::make_shared<CapturedPinSlot>();
  // The slot is copied here, not moved, because the caller needs the second reference to read the
  // pin.
  auto config = host_tls_detail::build(std::make_unique<CapturingCertificateVerifier>(captured));
  if (!config) return std::unexpected(std::move(config.error()));
  return CapturingConfig{std::make_shared<const HostTlsConfig>(std::move(*config)),
                         std::move(captured)};
}

bool refused_certificate(const SSL* session) {
  return SSL_get_verify_result(session) == host_tls_detail::kRefusedMark;
}

}  // namespace host_tls
}  // namespace qm
