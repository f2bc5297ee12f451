#include "api-host/notebook_guard.h"

#include "svc-file/errors/database.h"

namespace qm::notebook_guard {

SvcResult<void> require_writable(const BundleConnection& conn) {
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  return {};
}

}  // namespace qm::notebook_guard
