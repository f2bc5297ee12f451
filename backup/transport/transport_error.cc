/*
 * Builds the diagnostic text of a failed exchange: its reason word, then in parentheses the detail
 * its kind carries.
 */
#include "backup/transport/transport_error.h"

namespace qm {

std::string TransportError::debug() const {
  std::string out(word());
  switch (kind_) {
    case TransportErrorKind::EndpointInvalid:
    case TransportErrorKind::Connection:
      // An empty text still leaves its parentheses, as in "connection ()".
      return out + " (" + text_ + ")";
    case TransportErrorKind::ResponseTooLarge:
      return out + " (limit " + std::to_string(limit_) + ")";
    case TransportErrorKind::ShortRead:
      return out + " (expected " + std::to_string(expected_) + ", received " +
             std::to_string(received_) + ")";
    default:
      return out;
  }
}

}  // namespace qm
