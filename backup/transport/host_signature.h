// The request signature of paired hosts, scheme "Quillmark1-HMAC-SHA256":
// both sides build the same string to sign from the method, the path, the
// timestamp, the nonce and the body's SHA-256, and the HMAC-SHA256 of it
// under the pair's shared secret goes into the Authorization line
//
//   Quillmark1-HMAC-SHA256 ts=<seconds>, nonce=<32 hex>, body=<64 hex>, sig=<64 hex>
//
// The client signs (the host transport); the host reads the value back with
// parse_authorization and checks it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sha256.h"

namespace qm {

struct HostSignedFields {
  std::string timestamp;    // decimal Unix seconds
  std::string nonce;        // 32 lower-case hexadecimal digits
  std::string body_sha256;  // 64 lower-case hexadecimal digits
};

// What an Authorization value carries.
struct HostAuthorization {
  HostSignedFields fields;
  std::string signature;  // 64 lower-case hexadecimal digits
};

namespace host_signature {

inline constexpr std::string_view kScheme = "Quillmark1-HMAC-SHA256";

// The six lines joined by LF, without a final LF: the scheme, the method,
// the path as in the request line, the timestamp, the nonce, the digest.
std::string string_to_sign(std::string_view method, std::string_view path,
                           const HostSignedFields& fields);

// The HMAC-SHA256 of the string to sign under `secret`.
Sha256Digest signature(std::span<const std::uint8_t> secret, std::string_view method,
                       std::string_view path, const HostSignedFields& fields);

// The Authorization value for `fields` and `signature`.
std::string authorization(const HostSignedFields& fields, const Sha256Digest& signature);

// Reads an Authorization value written as `authorization` writes it: the
// scheme, one space, then ts, nonce, body and sig in this order, separated
// by ", ". The timestamp is 1 to 19 decimal digits, the nonce 32 and the
// digest and signature 64 lower-case hexadecimal digits. Nothing for any
// other text.
std::optional<HostAuthorization> parse_authorization(std::string_view value);

}  // namespace host_signature
}  // namespace qm
