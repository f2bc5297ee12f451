// Why a remote exchange failed, as a value: the object-store and host
// transports name it in their events, and a final DestinationUnavailable
// carries it beside its word.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qm {

// Why a remote exchange failed, the word a final DestinationUnavailable
// carries. Shared by the object-store and host transports.
enum class TransportErrorKind : std::uint8_t {
  EndpointInsecure,
  EndpointInvalid,
  Timeout,
  DeadlineExceeded,
  Connection,
  ResponseTooLarge,
  ShortRead,
  RedirectRefused,
  MethodUnsupported,
  CertificateNotPinned,
  StreamInterrupted,
};

constexpr std::array<std::string_view, 11> enum_words(TransportErrorKind) {
  return {"endpoint_insecure",  "endpoint_invalid",       "timeout",           "deadline_exceeded",
          "connection",         "response_too_large",     "short_read",        "redirect_refused",
          "method_unsupported", "certificate_not_pinned", "stream_interrupted"};
}

}  // namespace qm
