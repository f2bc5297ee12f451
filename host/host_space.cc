/*
 * Weighs a put's key and size against the disk margin, and tells full-disk errors from others.
 */
#include "host/host_space.h"

#include "backup/format/envelope_transport.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/folder_transport.h"

namespace qm::host_space {
bool keeps_margin(const ObjectKey& key, std::uint64_t length) {
  if (key.text() == FolderTransport::kReserveKey) return true;
  // A control object of 65,536 bytes may use the margin; one of 65,537 may not.
  return !backup::is_cleartext_key(key.text()) || length > kControlObjectLimit;
}

std::uint64_t room(std::uint64_t free, std::uint64_t margin, bool keeps_margin) {
  if (!keeps_margin) return free;
  // Unsigned subtraction would wrap when free is below margin, so that case answers 0.
  return free > margin ? free - margin : 0;
}

bool is_out_of_space(const IoError& error) { return qm::is_out_of_space(error.kind()); }

bool is_out_of_space(const SvcFileError& error) {
  const auto* unavailable = error.get<svc_error::DestinationUnavailable>();
  return unavailable != nullptr && unavailable->out_of_space();
}

}  // namespace qm::host_space
