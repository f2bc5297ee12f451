// Long pairing codes: a paired host's address, certificate pin and shared
// secret in one pasted text, "QMPR01-" and groups of eight Crockford
// symbols (backup/format/recovery_codec.h) over the payload
//
//   address length (1 byte) | address | pin (32) | secret length (1 byte)
//   | secret | CRC-24 of all before (3) | zero padding to a multiple of 5.
//
// The code carries the shared secret in the clear: the details hold it in
// secure memory, the rendered text and every buffer of the reader are wiped,
// and no refusal names a byte of the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "backup/format/secret_bytes.h"
#include "backup/transport/fingerprint.h"
#include "errors/error.h"

namespace qm {

// What a long code carries; made only through one check, so that every
// value fits the code's length bytes.
class PairingDetails {
 public:
  static constexpr std::size_t kMaxAddressBytes = 128;
  static constexpr std::size_t kMinSecretBytes = 16;
  static constexpr std::size_t kMaxSecretBytes = 255;

  // An address of 1 to 128 bytes of UTF-8 and a secret of 16 to 255 bytes;
  // otherwise DestinationUnavailable with host_pairing::kAddressUnusable,
  // kAddressNotText or kSecretUnusable.
  static std::expected<PairingDetails, SvcFileError> make(std::string address,
                                                          const CertificatePin& pin,
                                                          SecretBytes shared_secret);

  const std::string& address() const { return address_; }
  const CertificatePin& pin() const { return pin_; }
  const SecretBytes& shared_secret() const { return shared_secret_; }

 private:
  PairingDetails(std::string address, const CertificatePin& pin, SecretBytes shared_secret)
      : address_(std::move(address)), pin_(pin), shared_secret_(std::move(shared_secret)) {}

  std::string address_;
  CertificatePin pin_;
  SecretBytes shared_secret_;
};

// A rendered long code, wiped when it goes.
class PairingCode {
 public:
  explicit PairingCode(SecretBytes text) : text_(std::move(text)) {}
  std::string_view text() const {
    return {reinterpret_cast<const char*>(text_.bytes().data()), text_.size()};
  }

 private:
  SecretBytes text_;
};

namespace host_pairing {

// The refusals, each inside DestinationUnavailable.
inline constexpr std::string_view kNotPairingCode = "that is not a pairing code";
inline constexpr std::string_view kRecoveryCode = "that is a recovery code, not a pairing code";
inline constexpr std::string_view kTruncated = "the pairing code is truncated";
inline constexpr std::string_view kVersionUnreadable = "the pairing code's version is unreadable";
inline constexpr std::string_view kNewerVersion =
    "this pairing code was made by a newer version of Quillmark";
inline constexpr std::string_view kDamaged = "the pairing code is damaged";
inline constexpr std::string_view kAddressUnusable = "the pairing code's address is unusable";
inline constexpr std::string_view kAddressNotText = "the pairing code's address is not text";
inline constexpr std::string_view kSecretUnusable = "the pairing code's secret is unusable";

// "QMPR01-" and the payload's symbols in groups of eight joined by "-"
// (7 + 9g - 1 characters for g groups). Cannot fail.
PairingCode render_code(const PairingDetails& details);

// Reads a code as typed: white space and "-" anywhere are dropped, letters
// of either case read alike, and "O", "I" and "L" read as 0, 1 and 1. Stops
// at the first failure, in this order: prefix ("QMPR"; "QMRC" is a recovery
// code), version (two symbols; 00 and 01 read alike, above 01 is newer),
// data (symbols only, a positive multiple of eight), then decode_payload.
std::expected<PairingDetails, SvcFileError> parse_code(std::string_view text);

// The payload bytes after base32, padding included: the check is found by
// trying 0 to 4 padding bytes (the padding itself is not looked at), then
// address, pin and secret are read in order; bytes between the secret and
// the check are ignored.
std::expected<PairingDetails, SvcFileError> decode_payload(std::span<const std::uint8_t> bytes);

}  // namespace host_pairing
}  // namespace qm
