/*
 * Puts a check of the stop before each read and write passed on, so a set stop fails the call
 * before the wrapped stream is touched.
 */
#include "backup/objects/transfer_stop.h"

namespace qm {

IoError transfer_stop::stopped() { return IoError::other("the transfer was stopped"); }

IoResult<void> transfer_stop::check(const TransferStop* stop) {
  if (stop != nullptr && stop->is_set()) return std::unexpected(stopped());
  return {};
}

IoResult<std::size_t> StoppingReader::read(std::span<std::uint8_t> buffer) {
  // A stop set while source_.read runs does not cut that call; the next one fails.
  if (auto go_on = transfer_stop::check(&stop_); !go_on) return std::unexpected(go_on.error());
  return source_.read(buffer);
}

IoResult<std::size_t> StoppingSink::write(std::span<const std::uint8_t> bytes) {
  if (auto go_on = transfer_stop::check(&stop_); !go_on) return std::unexpected(go_on.error());
  return sink_.write(bytes);
}

}  // namespace qm
