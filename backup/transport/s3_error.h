// An object store's refusals: the error document's Code read into one of
// nine reason words, and a refused response turned into the service error
// the transport returns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors/error.h"

namespace qm {

// One answer of the store: its status, its headers (lower-case names), and
// either the body bytes (a buffered exchange) or the number of bytes handed
// to a sink (a streamed one).
struct ObjectStoreResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::variant<std::vector<std::uint8_t>, std::uint64_t> body;
};

enum class S3ErrorReason : std::uint8_t {
  AccessDenied,
  InvalidAccessKeyId,
  SignatureDoesNotMatch,
  NoSuchBucket,
  NoSuchKey,
  RequestTimeTooSkewed,
  SlowDown,
  EntityTooLarge,
  UnrecognisedError,
};

constexpr std::array<std::string_view, 9> enum_words(S3ErrorReason) {
  return {"s3_access_denied",  "s3_invalid_access_key_id", "s3_signature_does_not_match",
          "s3_no_such_bucket", "s3_no_such_key",           "s3_request_time_too_skewed",
          "s3_slow_down",      "s3_entity_too_large",      "s3_unrecognised_error"};
}

namespace s3_error {

// The largest error body read; a longer one is not looked at.
inline constexpr std::size_t kMaxErrorBody = 16'384;

// The reason of an error body: the text of its first Code element (local
// name, so "s3:Code" too) up to the first end tag met inside it, trimmed of
// XML white space and matched exactly ("SlowDown", never "slowdown"). Never
// fails: an empty body, one over kMaxErrorBody bytes, a DTD, a document the
// parser refuses, no Code, or a Code holding any reference gives
// UnrecognisedError.
S3ErrorReason classify(std::span<const std::uint8_t> body);

// The error of a response the caller did not accept: DestinationObjectMissing
// with the key when there is one and the reason is NoSuchKey, otherwise
// DestinationUnavailable with the reason word, its cause the refusal
// (ObjectStoreRefusal: the status, and whether the code was SlowDown), which
// is what a caller deciding to try again reads. A streamed response has no
// body to read, so its reason is UnrecognisedError.
SvcFileError to_service_error(const ObjectStoreResponse& response,
                              std::optional<std::string_view> key);

// Whether `response` is a 404 whose error document's code is NoSuchBucket:
// the bucket itself is gone (deleted, renamed, misspelt), not an object.
bool bucket_missing(const ObjectStoreResponse& response);

// Accepts 200 to 299; a missing bucket (bucket_missing) is
// DestinationUnavailable "s3_no_such_bucket", so that a gone bucket never
// reads as a destination whose objects are missing; any other 404 is
// DestinationObjectMissing with the key; any other status is
// to_service_error's.
SvcResult<void> check_status(const ObjectStoreResponse& response, std::string_view key);

}  // namespace s3_error

// Whether a bucket can be the first label of a host name (virtual-hosted
// addressing): 3 to 63 bytes of a-z, 0-9 and "-", not starting or ending
// with "-" (so no dots, capitals or underscores).
bool bucket_is_dns_safe(std::string_view bucket);

}  // namespace qm
