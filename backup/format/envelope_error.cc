/*
 * Turns envelope errors into text and wraps that text in a generic I/O error for callers that know
 * nothing of the typed variants.
 */
#include "backup/format/envelope_error.h"

namespace qm {

std::string_view envelope_error_name(EnvelopeError error) {
  switch (error) {
    case EnvelopeError::WrongKey:
      return "WrongKey";
    case EnvelopeError::CorruptObject:
      return "CorruptObject";
    case EnvelopeError::Malformed:
      return "Malformed";
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new enumerator is not handled.
  return "Unknown";
}

std::string EnvelopeStreamError::text() const {
  struct Render {
    std::string operator()(EnvelopeError e) const {
      return "Envelope(" + std::string(envelope_error_name(e)) + ")";
    }
    std::string operator()(const Source& s) const { return "Source(" + s.error.debug() + ")"; }
    std::string operator()(const Sink& s) const { return "Sink(" + s.error.debug() + ")"; }
    std::string operator()(const SourceLength& s) const {
      return "SourceLength { declared: " + std::to_string(s.declared) +
             ", arrived: " + std::to_string(s.arrived) + ", more: " + (s.more ? "true" : "false") +
             " }";
    }
  };
  // The visit picks the overload for the alternative held; a new alternative without an overload
  // does not compile.
  return std::visit(Render{}, value);
}

IoError EnvelopeStreamError::as_io_error() const {
  return IoError::of_kind(IoErrorKind::InvalidData, text());
}

}  // namespace qm
