// The TLS client configurations of paired hosts, over OpenSSL 3: TLS 1.2 to
// 1.3, the library's default suites and groups, no client certificate, no
// server name (a paired host is reached by IP literal, which is never sent
// as one), and a server certificate trusted by its pin alone.
//
// The verifier runs as the context's certificate-verification callback in
// place of OpenSSL's chain building: a server that sends anything after its
// leaf is refused, and the leaf's pin (SHA-256 of its DER) decides. Name,
// dates, issuer and usages are not examined, so an expired or self-signed
// certificate with the right pin is accepted and a publicly trusted one
// with another pin refused. The handshake signatures stay OpenSSL's: the
// server must still prove it holds the leaf's key.
//
// A refusal is marked on the session (host_tls::refused_certificate), so
// that an exchange reports the refusal from the mark, never by reading an
// error text.
#pragma once

#include <openssl/types.h>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backup/transport/fingerprint.h"
#include "errors/error.h"

namespace qm {

// The pin a capturing verifier saw last, shared between the verifier (which
// writes it on the handshake's thread) and the pairing code that made it
// (which reads it after the exchange). Empty until a handshake presents a
// lone leaf.
class CapturedPinSlot {
 public:
  void store(const CertificatePin& pin);
  std::optional<CertificatePin> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<CertificatePin> pin_;
};

// The server-certificate check of a configuration. `leaf_der` is the leaf's
// DER; `sent_after_leaf` counts the certificates the server sent after it.
class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  // True accepts the certificate.
  virtual bool check_server_certificate(std::span<const std::uint8_t> leaf_der,
                                        std::size_t sent_after_leaf) const = 0;
  // The diagnostic form: the verifier's name and fields, pins in their
  // display form. Nothing in it is secret.
  virtual std::string debug() const = 0;
};

// Accepts exactly the leaf whose pin is `expected`, sent alone.
class PinnedCertificateVerifier final : public CertificateVerifier {
 public:
  explicit PinnedCertificateVerifier(const CertificatePin& expected) : expected_(expected) {}
  bool check_server_certificate(std::span<const std::uint8_t> leaf_der,
                                std::size_t sent_after_leaf) const override;
  std::string debug() const override;

 private:
  CertificatePin expected_;
};

// Accepts any leaf sent alone and stores its pin in the slot, replacing an
// earlier one; a leaf sent with a chain is refused and stores nothing.
class CapturingCertificateVerifier final : public CertificateVerifier {
 public:
  explicit CapturingCertificateVerifier(std::shared_ptr<CapturedPinSlot> captured)
      : captured_(std::move(captured)) {}
  bool check_server_certificate(std::span<const std::uint8_t> leaf_der,
                                std::size_t sent_after_leaf) const override;
  std::string debug() const override;

 private:
  std::shared_ptr<CapturedPinSlot> captured_;
};

// One client configuration: an SSL_CTX and the verifier its callback calls.
// Never changed once built; sessions made from context() (SSL_new) may run
// on any number of threads at once.
class HostTlsConfig {
 public:
  HostTlsConfig(std::unique_ptr<CertificateVerifier> verifier, SSL_CTX* context);
  ~HostTlsConfig();
  HostTlsConfig(HostTlsConfig&&) noexcept;
  HostTlsConfig& operator=(HostTlsConfig&&) noexcept;

  SSL_CTX* context() const { return context_; }
  const CertificateVerifier& verifier() const { return *verifier_; }

 private:
  std::unique_ptr<CertificateVerifier> verifier_;  // the callback's argument
  SSL_CTX* context_;
};

namespace host_tls {

inline constexpr std::string_view kNoProtocolVersion = "no usable TLS protocol version";

// The configuration that trusts the pin alone. Fails only with
// DestinationUnavailable carrying kNoProtocolVersion.
std::expected<HostTlsConfig, SvcFileError> client_config(const CertificatePin& pin);

// The same, in a holder the exchanges of one destination share.
std::expected<std::shared_ptr<const HostTlsConfig>, SvcFileError> pinned_config(
    const CertificatePin& pin);

// The pairing configuration and the slot its verifier fills.
struct CapturingConfig {
  std::shared_ptr<const HostTlsConfig> config;
  std::shared_ptr<CapturedPinSlot> captured;
};
std::expected<CapturingConfig, SvcFileError> capturing_config();

// Whether the configuration's verifier refused the certificate the server
// presented in this session's handshake: the mark an exchange reads to
// report certificate_not_pinned. False before a handshake and for every
// other failure (protocol version, handshake signature, connection).
bool refused_certificate(const SSL* session);

}  // namespace host_tls
}  // namespace qm
