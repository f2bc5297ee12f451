// Removing a saved destination, and what the front end shows before it. The
// registry is saved before any secret is forgotten, so that a failed save
// leaves everything as it was; a secret whose delete fails stays in the
// store, recorded by the event, while the entry is gone. Nothing at the
// destination itself is touched.
#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "api-host/backup/backup_errors.h"
#include "api-host/backup/destination_dispatch.h"
#include "backup/destination/kind_list.h"
#include "backup/objects/errors/destination.h"
#include "toolkit/audit_emit.h"

namespace qm::destination_dispatch {
namespace destination_dispatch_remove_detail {

std::string location_text(const destination::StoredEntry& entry) {
  return std::visit([](const auto& at) { return KindOf<decltype(at)>::location_text(at); },
                    entry.location);
}

std::string_view kind_word(const destination::StoredEntry& entry) {
  return std::visit(
      [](const auto& at) -> std::string_view { return KindOf<decltype(at)>::kEventWord; },
      entry.location);
}

// The event's spelling of a read of the store: "Held", "NotSaved" or
// "Unreadable". What was read is dropped (and zeroed) at once.
template <class Read>
std::string_view state_word(const Read& read) {
  if (!read) return "Unreadable";
  return *read ? "Held" : "NotSaved";
}

void emit_remove_intent(DestinationCredentialStore& store, const destination::StoredEntry& entry) {
  const bool cached = [&] {
    auto first = store.get_object_store_credential(entry.id);
    return first && first->has_value();
  }();
  const std::string_view credential = state_word(store.get_object_store_credential(entry.id));
  const std::string_view pairing = state_word(store.get_host_secret(entry.id));
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_remove_intent",
                           {{"entry_id", entry.id},
                            {"kind", kind_word(entry)},
                            {"credential_cached", cached},
                            {"credential_state", credential},
                            {"host_pairing_state", pairing}});
}

// Removes every row of the id on a fresh read of the file, under the
// registry's save lock.
SvcResult<bool> remove_rows(BackupSession& session, std::string_view entry_id) {
  return destination::DestinationRegistry::edit_file(
      session.app_data_dir(),
      [&](destination::DestinationRegistry& registry) { return registry.remove(entry_id); });
}

}  // namespace destination_dispatch_remove_detail

std::expected<RemovalDisclosureDto, BackupCommandError> removal_disclosure(
    const std::string& entry_id, BackupSession& session) {
  using namespace destination_dispatch_remove_detail;
  auto entry = registered_entry(session, entry_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return RemovalDisclosureDto{
      .entry_id = entry->id,
      .nickname = entry->nickname,
      .bucket = location_text(*entry),
      .credential_state = credential_state(session.credential_store(), *entry),
      .ever_opened = entry->cached_destination_id.has_value()};
}

std::expected<void, BackupCommandError> remove_destination(const std::string& entry_id,
                                                           BackupSession& session) {
  using namespace destination_dispatch_remove_detail;
  auto entry = registered_entry(session, entry_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  DestinationCredentialStore& store = session.credential_store();
  emit_remove_intent(store, *entry);
  if (auto saved = remove_rows(session, entry->id); !saved) {
    return std::unexpected(backup_dispatch::svc_error_text(saved.error()));
  }
  const bool credential_forgotten = store.delete_object_store_credential(entry->id).has_value();
  const bool pairing_forgotten = store.delete_host_secret(entry->id).has_value();
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_removed",
                           {{"entry_id", entry->id},
                            {"kind", kind_word(*entry)},
                            {"credential_forgotten", credential_forgotten},
                            {"host_pairing_forgotten", pairing_forgotten},
                            {"objects_removed", false}});
  return {};
}

}  // namespace qm::destination_dispatch
