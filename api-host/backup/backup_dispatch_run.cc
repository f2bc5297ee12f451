#include "api-host/backup/backup_dispatch_run.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api-host/backup/backup_dispatch_encrypted.h"
#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_errors.h"
#include "api-host/backup/backup_history.h"
#include "api-host/notebook_guard.h"
#include "api-host/notebook_state.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/destination/key_witness.h"
#include "backup/engine/backup_run.h"
#include "backup/engine/destination_kind.h"
#include "platform/app_data.h"
#include "platform/pause_point.h"
#include "records/count_field.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_run_detail {

using Failure = BackupCommandError;

// What the run of one opened destination leaves once that destination is
// released.
struct FinishedRun {
  BackupRunOutcome outcome;
  bool encrypted = false;
};

const notebook_guard::Refusals<Failure>& refusals() {
  static const notebook_guard::Refusals<Failure> kRefusals{
      failure(BackupErrorStep::no_active_notebook, "no active notebook"),
      failure(BackupErrorStep::write, "the notebook database is unavailable")};
  return kRefusals;
}

bool is_registered(const DestinationRef& destination) {
  return std::holds_alternative<RegisteredDestination>(destination);
}

// Whether this computer knows the destination as encrypted: the key witness
// lists it, or the passphrase store holds a passphrase for it. A store that
// cannot be asked, or that the policy switched off, knows nothing.
bool known_as_encrypted(BackupSession& session, const std::string& destination_id) {
  const destination::KeyWitness witness = destination::key_witness::load(session.app_data_dir());
  if (witness.holder_of(destination_id).kind != destination::KeyHolder::Kind::not_recorded) {
    return true;
  }
  if (session.passphrase_store_policy().kind == PassphraseStorePolicy::Kind::Disabled) {
    return false;
  }
  auto saved = session.key_store().get(destination_id);
  return saved && saved->has_value();  // the copy read is wiped here
}

// Whoever can write a folder can delete its declaration and move the sealed
// generations aside; the folder then opens plain under the same identity.
// A destination this computer knows as encrypted never gets a clear object.
template <BackupTransport T>
std::optional<Failure> refuse_lost_encryption(BackupSession& session, T& destination) {
  if (destination_kind::is_sealed<T>() ||
      !known_as_encrypted(session, destination_kind::destination_id_of(destination))) {
    return std::nullopt;
  }
  return failure(BackupErrorStep::encryption_state_mismatch,
                 "this destination was encrypted but has lost its encryption (its "
                 ".quillmark-backup-encryption.json is gone), so nothing was backed up to it; put "
                 "that file back to use it again, or set encryption up again on an empty folder "
                 "and back up there");
}

// Refuses what must not be backed up to, runs the backup over the plain
// or sealed transport and reads the declaration again.
template <BackupTransport T>
std::expected<FinishedRun, Failure> run_through(const BackupRequest& req, BackupCommandParts& parts,
                                                const BundleConnection& connection,
                                                const std::filesystem::path& root,
                                                const std::filesystem::path& app_data,
                                                T& destination) {
  // A saved store or host is somebody else's machine: it only ever gets
  // sealed objects. A folder the user names is theirs, encrypted or not,
  // unless it was encrypted before.
  if (is_registered(req.destination) && !destination_is_encrypted(destination)) {
    return std::unexpected(failure(BackupErrorStep::registered_destination_unencrypted,
                                   "the destination carries no encryption declaration"));
  }
  if (auto lost = refuse_lost_encryption(parts.session, destination)) {
    return std::unexpected(std::move(*lost));
  }
  // Beside the registry: what this computer's runs put there and had
  // acknowledged, for the next run after a failed one.
  auto outcome =
      backup_run::run_backup(connection, root, destination, {},
                             app_files_folder(app_data) / backup_run::kUploadRecordFolder);
  if (!outcome) return std::unexpected(svc_error_text(outcome.error()));
  return FinishedRun{std::move(*outcome), destination_is_encrypted(destination)};
}

// Opens the destination and runs the backup through its key; the opened
// destination (and with it any key) is released when this returns, before
// the history is written.
std::expected<FinishedRun, Failure> run_at_destination(const BackupRequest& req,
                                                       BackupCommandParts& parts,
                                                       const BundleConnection& connection,
                                                       const std::filesystem::path& root,
                                                       const std::filesystem::path& app_data) {
  auto opened = open_for(parts, req.destination, destination_operation::kBackup);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return with_key<FinishedRun>(*opened, [&](auto& destination) {
    return run_through(req, parts, connection, root, app_data, destination);
  });
}

BackupRunDto to_dto(const FinishedRun& run) {
  const BackupRunOutcome& o = run.outcome;
  return {o.run_id,
          o.destination_id,
          o.notebook_id,
          records::count_field(o.objects_written),
          records::count_field(o.objects_skipped),
          static_cast<double>(o.bytes_written),
          records::count_field(o.reclaimed),
          run.encrypted,
          o.reclaim_refused_stale_listing};
}

}  // namespace backup_dispatch_run_detail

using namespace backup_dispatch_run_detail;

std::expected<BackupRunDto, Failure> back_up_now(const BackupRequest& req,
                                                 BackupCommandParts& parts) {
  return back_up_now_with_clock(req, parts, system_clock());
}

std::expected<BackupRunDto, Failure> back_up_now_with_clock(const BackupRequest& req,
                                                            BackupCommandParts& parts,
                                                            const Clock& clock) {
  const auto app_data = require_app_data(parts.app_data);
  if (!app_data) return std::unexpected(app_data.error());
  return notebook_guard::with_open_notebook(
      parts.notebook, refusals(),
      [&](const NotebookBundle& notebook,
          const BundleConnection& connection) -> std::expected<BackupRunDto, Failure> {
        const std::filesystem::path root = notebook.root();
        // The notebook stays held until the run ends; a process test stops
        // the run here to see which commands wait for it meanwhile.
        pause_point("back_up_now.notebook_held");
        auto run = run_at_destination(req, parts, connection, root, *app_data);
        if (!run) return std::unexpected(std::move(run.error()));
        record_backup_history(*app_data, run->outcome.notebook_id, run->outcome.destination_id,
                              static_cast<double>(unix_seconds(clock)));
        return to_dto(*run);
      });
}

}  // namespace qm::backup_dispatch
