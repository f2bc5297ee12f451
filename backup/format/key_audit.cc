/*
 * Turns each event in the life of a remembered passphrase into one audit record with a fixed event
 * name and two text fields at most. The functions share no state and need no order among
 * themselves; each picks the success or the failure emitter together with the channel that goes
 * with it, and the two must be changed as a pair.
 */
#include "backup/format/key_audit.h"

#include "toolkit/audit_emit.h"

namespace qm::key_audit {

void emit_cache_stored(std::string_view destination_id, std::string_view backend) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_key_cache_stored",
                           {{"destination_id", destination_id}, {"backend", backend}});
}

void emit_cache_evicted(std::string_view destination_id, std::string_view reason) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_key_cache_evicted",
                           {{"destination_id", destination_id}, {"reason", reason}});
}

// `kind` is written as its word, since fields carry text only.
void emit_store_unavailable(std::string_view backend, KeyStoreFailureKind kind) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_key_store_unavailable",
                           {{"backend", backend}, {"reason", key_store_failure_word(kind)}});
}

void emit_store_changed(std::string_view expected, std::string_view answering) {
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "backup_key_store_changed",
                           {{"expected", expected}, {"answering", answering}});
}

void emit_policy_invalid(std::string_view message) {
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "backup_key_policy_invalid",
                           {{"message", message}});
}

}  // namespace qm::key_audit
