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

// The fields of one event: the entry's, one per saved kind, then `last`.
template <std::size_t N>
using KindFields = std::array<audit_emit::AuditField, N + 3>;

// Each saved kind's secret is read under the entry's id, whatever the
// entry's kind, so that one stored under the id by a kind the entry no
// longer has shows too. The object store's key pair is read once more
// before, for `credential_cached`.
template <class... K>
void emit_remove_intent(DestinationCredentialStore& store, const destination::StoredEntry& entry,
                        TypeList<K...>) {
  const bool cached = [&] {
    auto first = ObjectStoreKind::read_secret(store, entry.id);
    return first && first->has_value();
  }();
  const KindFields<sizeof...(K)> fields = {
      {{"entry_id", entry.id},
       {"kind", kind_word(entry)},
       {"credential_cached", cached},
       {K::kSecretStateKey, state_word(K::read_secret(store, entry.id))}...}};
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_remove_intent",
                           fields);
}

// Forgets each saved kind's secret under the entry's id, whatever the
// entry's kind, and says which went.
template <class... K>
void forget_secrets(DestinationCredentialStore& store, const destination::StoredEntry& entry,
                    TypeList<K...>) {
  const KindFields<sizeof...(K)> fields = {
      {{"entry_id", entry.id},
       {"kind", kind_word(entry)},
       {K::kSecretForgottenKey, K::forget_secret(store, entry.id).has_value()}...,
       {"objects_removed", false}}};
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_removed", fields);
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
  emit_remove_intent(store, *entry, SavedKinds{});
  if (auto saved = remove_rows(session, entry->id); !saved) {
    return std::unexpected(backup_dispatch::svc_error_text(saved.error()));
  }
  forget_secrets(store, *entry, SavedKinds{});
  return {};
}

}  // namespace qm::destination_dispatch
