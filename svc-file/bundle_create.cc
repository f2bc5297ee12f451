// Creating a bundle in an existing folder, and the clean-up of a failed
// create. The create records what it has itself written, so the clean-up
// removes only that — never a manifest or database that another process (or
// an earlier create) left there — and does it while the lock is still held.
#include <system_error>
#include <vector>

#include "svc-file/bundle.h"
#include "svc-file/errors/notebook.h"
#include "svc-file/migrations.h"

namespace qm {
namespace bundle_create_detail {

namespace fs = std::filesystem;

// How far a create got. Members are let go of in reverse order: the
// connection before the lock.
struct CreateState {
  std::optional<BundleLock> lock;
  FormatManifest manifest;
  bool wrote_manifest = false;    // `format.json` holds this create's manifest
  bool created_database = false;  // `notebook.db` was not there before this create
  fs::path root;
  std::optional<BundleConnection> connection;
};

// Removes the manifest temporaries a create stopped before its rename left
// in `path`. Run under the lock: no other create can be writing one then.
// A file that will not go stays; the create does not depend on it.
void remove_manifest_temporaries(const fs::path& path) {
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (bundle::is_manifest_temporary(name) && bundle::is_create_leftover(*it)) {
      leftovers.push_back(it->path());
    }
  }
  for (const fs::path& leftover : leftovers) remove_quietly(leftover);
}

// Whether something (a file, a folder, a dangling link) is at `path`; when
// that cannot be told, it counts as there, so nothing is taken for ours.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return ec ? ec != std::errc::no_such_file_or_directory
            : status.type() != fs::file_type::not_found;
}

// A failed manifest write may still have put the file in place (the rename
// went through, the folder's flush did not). The id is new, so a manifest
// carrying it is the one this create wrote.
bool manifest_is_ours(const fs::path& path, const FormatManifest& manifest) {
  auto on_disk = bundle::read_manifest(path);
  return on_disk && *on_disk == manifest;
}

// A new notebook that found no room: told the same way however little was
// free (SQLite fails a full disk at the journal, its index or the
// migrations' commit, each in its own words).
svc_error::NotebookNoRoom no_room(const fs::path& path, std::uint64_t free) {
  return {path.string(), bundle::kCreateRoom, free, /*creating=*/true};
}

// The failure of a create that got as far as the database: the disk's
// being full, known by the room left (never by the words), is no_room.
SvcFileError told(SvcFileError error, const fs::path& path, std::uint64_t free_before) {
  if (error.is<svc_error::NotebookNoRoom>()) return no_room(path, free_before);
  const auto free_now = free_space(path);
  if (free_now && *free_now < bundle::kJournalRoom) return no_room(path, free_before);
  return error;
}

SvcResult<void> run_create(const fs::path& path, const Clock& clock, CreateState& state) {
  auto lock = lock::acquire_bundle_lock(path, clock);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Nothing is written on a disk that cannot hold the notebook.
  const auto free_before = free_space(path);
  if (free_before && *free_before < bundle::kCreateRoom) {
    return std::unexpected(no_room(path, *free_before));
  }
  const std::uint64_t free = free_before.value_or(0);
  state.lock.emplace(std::move(*lock));
  remove_manifest_temporaries(path);

  state.manifest = bundle::new_manifest(migrations::kLatestVersion, clock);
  if (auto r = bundle::write_manifest(path, state.manifest); !r) {
    state.wrote_manifest = manifest_is_ours(path, state.manifest);
    return r;
  }
  state.wrote_manifest = true;

  auto root = canonicalize(path);
  if (!root) return std::unexpected(svc_error::NotebookIo{"canonicalize", std::move(root.error())});
  state.root = std::move(*root);
  state.lock->set_notebook_id(state.manifest.notebook_id);

  const fs::path db_path = state.root / bundle::kDatabaseFileName;
  state.created_database = !entry_exists(db_path);
  auto conn = bundle::open_connection(db_path);
  if (!conn) return std::unexpected(told(std::move(conn.error()), path, free));
  state.connection.emplace(std::move(*conn));

  if (auto r = migrations::migrate_to_latest(*state.connection); !r) {
    return std::unexpected(told(std::move(r.error()), path, free));
  }
  bundle::report_notebook_open("created", state.manifest.notebook_id, path);
  return {};
}

// Removes what a failed create wrote. The connection must be closed already,
// and the lock still held.
void remove_created_files(const fs::path& path, const CreateState& state) {
  if (state.wrote_manifest) remove_quietly(path / bundle::kManifestFileName);
  if (state.created_database) {
    const fs::path db = path / bundle::kDatabaseFileName;
    remove_quietly(db);
    remove_quietly(fs::path(db).concat("-wal"));
    remove_quietly(fs::path(db).concat("-shm"));
  }
}

}  // namespace bundle_create_detail

SvcResult<NotebookBundle> NotebookBundle::create(const std::filesystem::path& path,
                                                 const Clock& clock) {
  return create(path, clock, /*clean_up=*/false);
}

SvcResult<NotebookBundle> NotebookBundle::create_with_cleanup(const std::filesystem::path& path,
                                                              const Clock& clock) {
  return create(path, clock, /*clean_up=*/true);
}

SvcResult<NotebookBundle> NotebookBundle::create(const std::filesystem::path& path,
                                                 const Clock& clock, bool clean_up) {
  using namespace bundle_create_detail;
  CreateState state;
  if (auto r = run_create(path, clock, state); !r) {
    state.connection.reset();
    if (clean_up && state.lock) remove_created_files(path, state);
    return std::unexpected(std::move(r.error()));
  }
  return NotebookBundle(std::move(state.root), std::move(state.manifest),
                        std::move(*state.connection), std::move(*state.lock));
}

}  // namespace qm
