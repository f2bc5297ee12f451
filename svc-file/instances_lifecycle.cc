#include "svc-file/instances_lifecycle.h"

#include <string>
#include <utility>

#include "svc-file/errors/archive.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"
#include "svc-file/instances.h"
#include "toolkit/audit_emit.h"

namespace qm::instances {
namespace instances_lifecycle_detail {

// The one stored state that counts as archived; any other text does not.
constexpr std::string_view kArchivedState = "archived";

constexpr std::string_view kSelectState = "SELECT lifecycle FROM canvas_instances WHERE id = ?1";
constexpr std::string_view kArchive =
    "UPDATE canvas_instances "
    "SET lifecycle = ?2, lifecycle_reason = ?3, lifecycle_note = ?4, "
    "lifecycle_at = unixepoch(), updated_at = unixepoch() "
    "WHERE id = ?1";
constexpr std::string_view kRetrieve =
    "UPDATE canvas_instances "
    "SET lifecycle = ?2, lifecycle_reason = NULL, lifecycle_note = NULL, "
    "lifecycle_at = NULL, updated_at = unixepoch() "
    "WHERE id = ?1";

// Refusal words of `instance_lifecycle_refused`.
constexpr std::string_view kInvalidPairing = "invalid_pairing";
constexpr std::string_view kReadOnlyBundle = "read_only_bundle";
constexpr std::string_view kNotFound = "not_found";
constexpr std::string_view kAlreadyArchived = "already_archived";
constexpr std::string_view kNotArchived = "not_archived";

void audit_refusal(std::string_view id, std::string_view refusal) {
  audit_emit::emit_failure(kLifecycleRefusedTarget, "instance_lifecycle_refused",
                           {{"instance_id", id}, {"refusal", refusal}});
}

// A refusal of the store: its error and its audit word.
struct Refusal {
  SvcFileError error;
  std::string_view word;
};

// The change asked for: to `target` (archived: from any other state;
// active: from archived only).
struct Change {
  const Lifecycle& target;

  bool archives() const { return target.is_archived(); }

  // The refusal of a canvas whose stored state is `state`; none when the
  // change applies.
  std::optional<Refusal> refusal(std::string_view id, std::string_view state) const {
    const bool archived = state == kArchivedState;
    if (archives() && archived) {
      return Refusal{svc_error::AlreadyArchived{std::string(id)}, kAlreadyArchived};
    }
    if (!archives() && !archived) {
      return Refusal{svc_error::NotArchived{std::string(id)}, kNotArchived};
    }
    return std::nullopt;
  }

  SvcResult<void> write(sqlite::Database& db, std::string_view id) const {
    auto stmt = db.prepare(archives() ? kArchive : kRetrieve);
    if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
    stmt->bind(1, id).bind(2, target.state_word());
    if (archives()) {
      stmt->bind(3, target.reason()->word());
      stmt->bind(4, target.note());
    }
    if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
    return {};
  }

  void audit_success(std::string_view id) const {
    if (archives()) {
      audit_emit::emit_success(kLifecycleTarget, "instance_archived",
                               {{"instance_id", id}, {"reason", target.reason()->word()}});
    } else {
      audit_emit::emit_success(kLifecycleTarget, "instance_retrieved", {{"instance_id", id}});
    }
  }
};

// The stored state of canvas `id`; none when there is no such canvas.
SvcResult<std::optional<std::string>> stored_state(sqlite::Database& db, std::string_view id) {
  auto row = db.first_row(
      kSelectState, [](const sqlite::Statement& stmt) { return std::string(stmt.text(0)); }, id);
  if (!row) return std::unexpected(sqlite_error(row.error()));
  return std::move(*row);
}

// The locked part of a change: BEGIN IMMEDIATE, the state check, the write,
// the read-back and the commit, with the success event. A refusal is handed
// back in `refused` to be audited after the connection is let go.
SvcResult<CanvasInstance> change_locked(const BundleConnection& conn, std::string_view id,
                                        const Change& change, std::optional<Refusal>& refused) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) {
    refused = Refusal{guard.error(), kReadOnlyBundle};
    return std::unexpected(std::move(guard.error()));
  }
  sqlite::Database& db = guard->db();
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(sqlite_error(tx.error()));
  auto state = stored_state(db, id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) refused = Refusal{svc_error::InstanceNotFound{std::string(id)}, kNotFound};
  if (*state) refused = change.refusal(id, **state);
  if (refused) return std::unexpected(refused->error);  // rolled back as it goes
  if (auto written = change.write(db, id); !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto row = select_by_id(db, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(svc_error::Sqlite{"query returned no rows"});
  if (auto done = tx->commit(); !done) return std::unexpected(sqlite_error(done.error()));
  change.audit_success(id);
  return std::move(**row);
}

SvcResult<CanvasInstance> change_lifecycle(const BundleConnection& conn, std::string_view id,
                                           const Change& change) {
  if (conn.read_only) {
    audit_refusal(id, kReadOnlyBundle);
    return std::unexpected(svc_error::ReadOnlyBundle{});
  }
  std::optional<Refusal> refused;
  auto changed = change_locked(conn, id, change, refused);
  if (refused) audit_refusal(id, refused->word);
  return changed;
}

}  // namespace instances_lifecycle_detail

SvcResult<CanvasInstance> archive_instance(const BundleConnection& conn, std::string_view id,
                                           ArchiveReason reason,
                                           std::optional<std::string_view> note) {
  using namespace instances_lifecycle_detail;
  auto archived = Lifecycle::archived(reason, note);
  if (!archived) {
    audit_refusal(id, kInvalidPairing);
    return std::unexpected(svc_error::InvalidLifecycle{archived.error().display()});
  }
  return change_lifecycle(conn, id, Change{*archived});
}

SvcResult<CanvasInstance> retrieve_instance(const BundleConnection& conn, std::string_view id) {
  using namespace instances_lifecycle_detail;
  const Lifecycle active;
  return change_lifecycle(conn, id, Change{active});
}

}  // namespace qm::instances
