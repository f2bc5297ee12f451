/*
 * Moves a whole span through a writer that may take only part of it at a time, and words the
 * complaint for a stream whose length was not the declared one.
 */
#include "backup/objects/byte_stream.h"

namespace qm {

IoResult<void> write_all(ByteWriter& writer, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto taken = writer.write(bytes);
    if (!taken) {
      // The span has not advanced, so the same rest is offered again.
      if (taken.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(std::move(taken.error()));
    }
    // Without this check a writer that keeps taking nothing would hold the loop forever.
    if (*taken == 0) {
      return std::unexpected(
          IoError::of_kind(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    bytes = bytes.subspan(*taken);
  }
  return {};
}

std::string byte_stream::declared_length_reason(std::uint64_t count, std::uint64_t declared) {
  const std::string arrived =
      count > declared ? "more than " + std::to_string(declared) : std::to_string(count);
  return arrived + " bytes arrived, not the " + std::to_string(declared) + " declared";
}

}  // namespace qm
