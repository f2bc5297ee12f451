#include "host/host_space.h"

#include <algorithm>
#include <array>

#include "backup/format/envelope_transport.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/folder_transport.h"

namespace qm::host_space {
namespace host_space_detail {

constexpr std::array<IoErrorKind, 2> kOutOfSpace{IoErrorKind::StorageFull,
                                                 IoErrorKind::FilesystemQuotaExceeded};

}  // namespace host_space_detail

using namespace host_space_detail;

bool keeps_margin(const ObjectKey& key, std::uint64_t length) {
  if (key.text() == FolderTransport::kReserveKey) return true;
  return !backup::is_cleartext_key(key.text()) || length > kControlObjectLimit;
}

std::uint64_t room(std::uint64_t free, std::uint64_t margin, bool keeps_margin) {
  if (!keeps_margin) return free;
  return free > margin ? free - margin : 0;
}

bool is_out_of_space(const IoError& error) {
  return std::ranges::find(kOutOfSpace, error.kind()) != kOutOfSpace.end();
}

bool is_out_of_space(const SvcFileError& error) {
  const auto* unavailable = error.get<svc_error::DestinationUnavailable>();
  if (unavailable == nullptr || !unavailable->io_kind) return false;
  return std::ranges::find(kOutOfSpace, *unavailable->io_kind) != kOutOfSpace.end();
}

}  // namespace qm::host_space
