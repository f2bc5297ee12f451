// TransportError: the failure of one remote exchange, a TransportErrorKind
// and the detail that kind carries. Callers outside the exchange see only
// the kind's reason word; the detail stays here for diagnostics.
//
//   endpoint_invalid, connection   a text naming the refusal or failing step
//   response_too_large             the limit that was passed
//   short_read                     the bytes declared and the bytes received
//   every other kind               nothing
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backup/objects/object_interface.h"

namespace qm {

class TransportError {
 public:
  static TransportError endpoint_invalid(std::string_view why) {
    return TransportError(TransportErrorKind::EndpointInvalid, why);
  }
  static TransportError connection(std::string_view step) {
    return TransportError(TransportErrorKind::Connection, step);
  }
  static TransportError too_large(std::uint64_t limit) {
    TransportError error(TransportErrorKind::ResponseTooLarge);
    error.limit_ = limit;
    return error;
  }
  static TransportError short_read(std::uint64_t expected, std::uint64_t received) {
    TransportError error(TransportErrorKind::ShortRead);
    error.expected_ = expected;
    error.received_ = received;
    return error;
  }
  // A kind that carries nothing: timeout, redirect_refused,
  // method_unsupported, certificate_not_pinned and the rest.
  static TransportError bare(TransportErrorKind kind) { return TransportError(kind); }

  TransportErrorKind kind() const { return kind_; }
  std::string_view word() const { return word_of(kind_); }
  // The text of endpoint_invalid and connection; empty for the others.
  const std::string& text() const { return text_; }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t expected() const { return expected_; }
  std::uint64_t received() const { return received_; }

  // The word and its detail, for logs and test messages: "connection
  // (read_failed)", "short_read (expected 100, received 10)".
  std::string debug() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  explicit TransportError(TransportErrorKind kind, std::string_view text = {})
      : kind_(kind), text_(text) {}

  TransportErrorKind kind_;
  std::string text_;
  std::uint64_t limit_ = 0;
  std::uint64_t expected_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace qm
