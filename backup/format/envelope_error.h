// The errors of sealed objects: EnvelopeError (why a sealed object cannot be
// opened) and EnvelopeStreamError (why a streaming adapter stopped: a
// chunk, the plaintext source, the inner writer, or a source of another
// length than declared). Their text names the variant and its numbers,
// never a byte of key or content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/io_error.h"

namespace qm {

enum class EnvelopeError : std::uint8_t {
  WrongKey,       // a wrapped key did not open (the key unwrap's; never the adapters')
  CorruptObject,  // a chunk failed authentication, or the counter bound was reached
  Malformed,      // too short, or a last chunk of impossible length
};

std::string_view envelope_error_name(EnvelopeError error);

struct EnvelopeStreamError {
  struct Source {
    IoError error;
    friend bool operator==(const Source&, const Source&) = default;
  };
  struct Sink {
    IoError error;
    friend bool operator==(const Sink&, const Sink&) = default;
  };
  struct SourceLength {
    std::uint64_t declared = 0;
    std::uint64_t arrived = 0;  // declared + 1 when more arrived
    bool more = false;
    friend bool operator==(const SourceLength&, const SourceLength&) = default;
  };

  std::variant<EnvelopeError, Source, Sink, SourceLength> value;

  // "Envelope(CorruptObject)", "Source(Custom { kind: ... })",
  // "SourceLength { declared: 10, arrived: 9, more: false }".
  std::string text() const;
  // What a reader or writer reports to code that knows only streams: an
  // InvalidData failure carrying text().
  IoError as_io_error() const;

  friend bool operator==(const EnvelopeStreamError&, const EnvelopeStreamError&) = default;
};

}  // namespace qm
