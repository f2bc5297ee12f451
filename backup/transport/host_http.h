// One HTTP/1.1 request to a paired host over a fresh TCP connection and a
// TLS session that trusts the host's pinned certificate alone.
//
// Each call is one attempt: the request is checked before anything touches
// the network, a connection is opened, the request is written byte for byte
// (the handshake runs inside the first write), the answer's head and its
// Content-Length body are read, and the connection is closed on every path.
// Every wait, inside a TLS record and the handshake too, is bounded by the
// attempt's deadline (its AttemptPace's, which moves as the bodies do) and
// by 15 s without a byte; every failure is a TransportError. Statuses are the caller's business,
// except that 300 to 399 is refused (no redirect is followed).
//
//   host_http::exchange          the body buffered
//   host_http::exchange_to_sink  a 2xx body handed to a sink as it arrives
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backup/objects/object_interface.h"
#include "backup/transport/host_tls.h"
#include "backup/transport/transport_error.h"
#include "backup/transport/transport_limits.h"

namespace qm {

// Only GET and POST are sent; the others are refused with method_unsupported.
enum class HostMethod : std::uint8_t { Get, Put, Head, Delete, Post };

constexpr std::array<std::string_view, 5> enum_words(HostMethod) {
  return {"GET", "PUT", "HEAD", "DELETE", "POST"};
}

struct HostRequestBody {
  // No body; Content-Length 0.
  struct Empty {};
  // Bytes the caller holds for the whole exchange.
  struct Bytes {
    std::span<const std::uint8_t> bytes;
  };
  // A declared length and an opener that yields a fresh reader at the first
  // byte each time it is called (once per exchange, so a retried request
  // reads the body from its start again), or fails.
  struct Reopenable {
    std::uint64_t declared = 0;
    std::function<IoResult<std::unique_ptr<ByteReader>>()> open;
  };

  std::variant<Empty, Bytes, Reopenable> value;

  // The Content-Length written for it.
  std::uint64_t length() const;
};

struct HostRequest {
  HostMethod method = HostMethod::Get;
  // "https://" and the host's address, "a.b.c.d:port" or "[v6]:port"; the
  // bare address is taken the same way.
  std::string endpoint;
  // Written as given; only letters, digits and "-./_~" are accepted.
  std::string path;
  // Must be empty: the host's requests are signed without a query.
  std::vector<std::pair<std::string, std::string>> query;
  // Extra header lines, written in order; a caller's Host, Connection,
  // Authorization and Content-Length lines are left out. A name or value
  // (or the authorization) that breaks_header_line refuses the request.
  std::vector<std::pair<std::string, std::string>> headers;
  HostRequestBody body;
  // The Authorization line's value, written even when empty.
  std::string authorization;
  // The most bytes of a buffered 2xx body; any other status's body takes at
  // most kErrorBodyLimit. A longer Content-Length is response_too_large
  // (carrying the limit) before a byte of the body is read.
  std::uint64_t buffer_limit = kBufferedObjectLimit;
};

struct HostResponse {
  // Every head line holding ":", in arrival order, duplicates kept: the name
  // trimmed and lower-cased (ASCII), the value trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  // None when a streamed exchange handed a 2xx body to its sink.
  std::optional<std::vector<std::uint8_t>> body;
  // Bytes handed to the sink (the Content-Length) by a streamed 2xx.
  std::uint64_t delivered = 0;
  std::uint16_t status = 0;
};

namespace host_http {

using Result = std::expected<HostResponse, TransportError>;

// The refusals of the request checks (endpoint_invalid).
inline constexpr std::string_view kQueryRefused = "this transport signs no query parameters";
inline constexpr std::string_view kPathNotUrlSafe = "the request path is not URL-safe";
inline constexpr std::string_view kHeaderBreaksHead =
    "a header line holds a line break or another control character";

// The body buffered, within the time `pace` gives the attempt as its
// request and answer bodies move (transport_limits.h).
Result exchange(const HostTlsConfig& config, const HostRequest& request, AttemptPace& pace);
// Within `limit`, whatever moves.
Result exchange(const HostTlsConfig& config, const HostRequest& request,
                std::chrono::nanoseconds limit);

// A body with a status of 200 to 299 goes to `sink` piece by piece as it
// arrives (write_all; the sink is not flushed) and `body` is none; any other
// status's body is buffered and the sink receives nothing.
Result exchange_to_sink(const HostTlsConfig& config, const HostRequest& request, AttemptPace& pace,
                        ByteSink& sink);
Result exchange_to_sink(const HostTlsConfig& config, const HostRequest& request,
                        std::chrono::nanoseconds limit, ByteSink& sink);

}  // namespace host_http
}  // namespace qm
