// AWS Signature Version 4 in its header form ("AWS4-HMAC-SHA256", scope
// ending "aws4_request"), as an S3-compatible store recomputes it for every
// request. Pure computation: the caller passes the time, the credential and
// every part of the request and gets back the "authorization" value and the
// two headers that must travel with it. No input or output, no clock, no
// shared state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backup/format/secret_bytes.h"
#include "platform/hmac_sha256.h"
#include "platform/sha256.h"

namespace qm::sigv4 {

using qm::hmac_sha256;
using qm::sha256_hex;

using TextPair = std::pair<std::string, std::string>;

// What the "x-amz-content-sha256" header and the canonical request's last
// line carry.
struct Sha256Of {  // the hex SHA-256 of these bytes (empty for no body)
  std::span<const std::uint8_t> bytes;
};
struct Unsigned {};  // "UNSIGNED-PAYLOAD"
struct Digest {      // a SHA-256 taken elsewhere (while a body was spooled)
  Sha256Digest sha256;
};
using PayloadHash = std::variant<Sha256Of, Unsigned, Digest>;

struct SigningRequest {
  std::string method;
  // As on the request line: already percent-encoded (uri_encode, slash
  // kept), never encoded again; empty stands for "/".
  std::string path;
  std::vector<TextPair> query;    // not yet encoded
  std::vector<TextPair> headers;  // the caller's; one must be named host
  PayloadHash payload = Sha256Of{};
  std::string region;
  std::string service = "s3";
  std::chrono::sys_seconds timestamp;  // UTC
};

struct SignedRequest {
  std::string authorization;
  // ("x-amz-content-sha256", payload hash text), ("x-amz-date", amz date).
  std::vector<TextPair> added_headers;
  std::string signed_headers;  // "host;x-amz-content-sha256;x-amz-date"
};

struct BlankMethod {
  friend bool operator==(BlankMethod, BlankMethod) = default;
};
struct MissingHostHeader {
  friend bool operator==(MissingHostHeader, MissingHostHeader) = default;
};
struct BlankHeaderName {
  std::size_t position;  // in the header list canonicalised, from 0
  friend bool operator==(BlankHeaderName, BlankHeaderName) = default;
};
using SigningError = std::variant<BlankMethod, MissingHostHeader, BlankHeaderName>;

// Signs with the access key id and the secret access key's bytes (1 to 128).
std::expected<SignedRequest, SigningError> sign_request(const SigningRequest& request,
                                                        std::string_view access_key_id,
                                                        std::span<const std::uint8_t> secret);

// Byte by byte: A-Z a-z 0-9 - . _ ~ copied, "/" copied when `keep_slash`,
// every other byte %XY in upper-case hex (space %20, "é" %C3%A9).
std::string uri_encode(std::string_view bytes, bool keep_slash);

// --- the named steps ----------------------------------------------------

// "20260305T070409Z", and its first eight characters.
std::string amz_date(std::chrono::sys_seconds timestamp);
std::string date_stamp(std::chrono::sys_seconds timestamp);

std::string payload_hash_text(const PayloadHash& payload);

struct CanonicalHeaders {
  std::string block;           // "name:value\n" per header, sorted
  std::string signed_headers;  // the names in the same order, joined by ";"
};
// Names trimmed and lower-cased (ASCII), values with every run of Unicode
// white space made one space and none at the ends; sorted by name, then
// value; a header given twice keeps two lines.
std::expected<CanonicalHeaders, SigningError> canonical_headers(std::span<const TextPair> headers);

// Names and values encoded (slash too), sorted by name then value, joined.
std::string canonical_query(std::span<const TextPair> query);

struct CanonicalRequest {
  std::string text;
  std::string signed_headers;
};
// The request's headers with the two added ones, canonicalised, and the six
// parts joined by line feeds.
std::expected<CanonicalRequest, SigningError> canonical_request(const SigningRequest& request);

// "{date}/{region}/{service}/aws4_request"
std::string credential_scope(std::chrono::sys_seconds timestamp, std::string_view region,
                             std::string_view service);

std::string string_to_sign(std::string_view amz_date, std::string_view scope,
                           std::string_view canonical_request);

// kSigning, by the HMAC chain from "AWS4" and the secret over the date
// stamp, region, service and "aws4_request"; every link in secure memory.
SecretBytes signing_key(std::span<const std::uint8_t> secret, std::string_view date_stamp,
                        std::string_view region, std::string_view service);

std::string authorize(std::string_view access_key_id, std::string_view scope,
                      std::string_view signed_headers, std::string_view signature);

}  // namespace qm::sigv4
