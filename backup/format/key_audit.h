// The audit events of remembered passphrases, on "quillmark.bundle_lifecycle"
// (INFO) and "quillmark.bundle_lifecycle_failed" (WARN). Every field is
// text; no passphrase or key ever reaches one.
//   backup_key_cache_stored       INFO  destination_id, backend
//   backup_key_cache_evicted      INFO  destination_id, reason
//   backup_key_store_unavailable  INFO  backend, reason (the failure's word)
//   backup_key_store_changed      WARN  expected, answering
//   backup_key_policy_invalid     WARN  message (the refusal of the policy value)
#pragma once

#include <string_view>

#include "backup/format/secret_store.h"

namespace qm::key_audit {

// After a remembered passphrase was stored.
void emit_cache_stored(std::string_view destination_id, std::string_view backend);
// After a remembered passphrase was deleted: "stale" when it no longer
// opened the destination.
void emit_cache_evicted(std::string_view destination_id, std::string_view reason);
// After the store failed a read or a write.
void emit_store_unavailable(std::string_view backend, KeyStoreFailureKind kind);
// Before a lookup fails because another store answered than the expected one.
void emit_store_changed(std::string_view expected, std::string_view answering);
// At start-up, when QUILLMARK_PASSPHRASE_STORE holds a value the policy
// reader does not recognise; `message` is its refusal's text.
void emit_policy_invalid(std::string_view message);

}  // namespace qm::key_audit
