/*
 * Writes the failure event for a credential store that could not be read, naming the entry, the
 * store's backend and the cause.
 */
#include "backup/destination/destination_dispatch_connect_steps.h"

#include <array>

#include "backup/format/secret_store.h"
#include "toolkit/audit_emit.h"

namespace qm::destination_dispatch {

void report_store_unavailable(const KeyStoreFailure& failure, std::string_view entry_id,
                              std::string_view space) {
  const std::array<audit_emit::AuditField, 4> fields = {{
      {"entry_id", entry_id},
      {"backend", failure.backend},
      {"reason", key_store_failure_word(failure.kind)},
      {"namespace", space},
  }};
  // The namespace is last in the array, so first(3) drops that field and nothing else.
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "backup_key_store_unavailable",
                           audit_emit::Fields(fields).first(space.empty() ? 3 : 4));
}

}  // namespace qm::destination_dispatch
