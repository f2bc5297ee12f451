// The cryptography of pairing by short code: SPAKE2 over the Ed25519 group
// (libsodium's point arithmetic), the context that binds the host's TLS
// certificate and both messages, the keys derived from it, the confirmation
// check and the sealed long code. Written for both roles: this computer is
// side B ("quillmark-client"), the host program side A ("quillmark-host").
//
//   w = HKDF-SHA256(salt "", password, info "SPAKE2 pw", 48 bytes) mod L
//   A sends "A" ‖ x·G + w·M, B sends "B" ‖ y·G + w·N
//   K = SHA-256(SHA-256(pw) ‖ SHA-256(idA) ‖ SHA-256(idB) ‖ A's point
//               ‖ B's point ‖ Z), Z the shared point of both sides
//   subkey(label) = HMAC-SHA256(K, "quillmark/pairing/spake2/v1" ‖ label
//                               ‖ context)
//
// Every secret (scalars, K, subkeys, opened plaintext) lives in SecretBytes
// or is wiped on the way; nothing here logs or names a byte of one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "backup/format/secret_bytes.h"
#include "backup/transport/fingerprint.h"

namespace qm {

// Why a pairing attempt ended, in the order the caller's sentences follow.
enum class PairingFailure : std::uint8_t {
  CodeUnreadable,
  NoAnswer,
  NotSecure,
  Refused,
  NotUnderstood,
  ConfirmationFailed,
  // The host proved the code but could not record the pairing it made
  // (a reply whose code is "pairing_not_recorded"); the code stays live.
  NotRecorded,
  // The same, or any 507, because the host's disk is out of space.
  HostOutOfSpace,
};

// The keys of one attempt, each from its own subkey.
struct PairingKeys {
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kNonceBytes = 24;
  SecretBytes confirm_client_to_host;  // 32
  SecretBytes confirm_host_to_client;  // 32
  SecretBytes seal_key;                // 32
  SecretBytes seal_nonce;              // 24
};

namespace host_pairing_short {

inline constexpr std::string_view kContextLabel = "quillmark/pairing/spake2/v1";
inline constexpr std::string_view kHostIdentity = "quillmark-host";
inline constexpr std::string_view kClientIdentity = "quillmark-client";
// A side's byte and its 32-byte point.
inline constexpr std::size_t kMessageBytes = 33;
inline constexpr std::size_t kSealTagBytes = 16;

enum class Spake2Side : std::uint8_t { A, B };

// One side's state between its message and the peer's.
struct Spake2State {
  Spake2Side side = Spake2Side::B;
  SecretBytes password;
  SecretBytes x;  // the secret scalar, 32 bytes little-endian
  SecretBytes w;  // the password scalar
  std::array<std::uint8_t, kMessageBytes> message{};
};

// HKDF-SHA256 (extract, then expand) through OpenSSL 3's EVP_KDF; an
// empty salt is the hash length of zeros. `out` is filled; false when the
// library refuses (a length above 255 · 32 bytes).
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The key derivation the password scalar is expanded with: hkdf_sha256,
// or in tests one that fails.
using PasswordKdf = bool (*)(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// w of a password, 32 bytes little-endian; none when the derivation fails
// (a zero w would make the exchange independent of the password).
std::optional<SecretBytes> password_scalar(std::span<const std::uint8_t> password,
                                           PasswordKdf kdf = &hkdf_sha256);

// A side's start: a fresh x and its message. Fails (NotUnderstood) on a
// scalar that makes the identity, which a random x never does in practice,
// and on any failure of the cryptography underneath (the password's
// derivation, a point addition).
std::expected<Spake2State, PairingFailure> spake2_start(Spake2Side side,
                                                        std::span<const std::uint8_t> password);
// The same with x given as 64 bytes to reduce: for tests that replay a
// known exchange.
std::expected<Spake2State, PairingFailure> spake2_start_with(
    Spake2Side side, std::span<const std::uint8_t> password,
    std::span<const std::uint8_t, 64> x_wide, PasswordKdf kdf = &hkdf_sha256);

// K from the peer's message, which must be 33 bytes, carry the other side's
// byte and a valid point of the prime-order group (not small order); a shared
// point that is the identity is refused too. Every refusal is NotUnderstood.
std::expected<SecretBytes, PairingFailure> spake2_finish(const Spake2State& state,
                                                         std::span<const std::uint8_t> peer);

// The context: four length-prefixed parts (64-bit big-endian byte counts):
// the label, the pin as 64 lower-case hex digits, the client's message, the
// host's message.
std::vector<std::uint8_t> transcript(const CertificatePin& pin,
                                     std::span<const std::uint8_t> client_message,
                                     std::span<const std::uint8_t> host_message);

PairingKeys derive_keys(const SecretBytes& k, std::span<const std::uint8_t> context);

// Whether `received` is `expected_key`: both are used as HMAC keys over the
// label and the two results compared in constant time, so a confirmation of
// any length is compared without leaking where it differs.
bool verify_confirmation(const SecretBytes& expected_key, std::span<const std::uint8_t> received);
inline bool verify_host_confirmation(const PairingKeys& keys,
                                     std::span<const std::uint8_t> received) {
  return verify_confirmation(keys.confirm_host_to_client, received);
}

// XChaCha20-Poly1305 under seal_key and seal_nonce, the context as
// associated data, the tag after the ciphertext.
std::vector<std::uint8_t> seal_bundle(const PairingKeys& keys,
                                      std::span<const std::uint8_t> context,
                                      std::span<const std::uint8_t> plaintext);
// ConfirmationFailed when the bundle does not authenticate (a bundle shorter
// than its tag included).
std::expected<SecretBytes, PairingFailure> open_bundle(const PairingKeys& keys,
                                                       std::span<const std::uint8_t> context,
                                                       std::span<const std::uint8_t> sealed);

}  // namespace host_pairing_short
}  // namespace qm
