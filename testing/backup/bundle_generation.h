// A generation of a real notebook bundle, written the way a backup run
// leaves it: the bundle files under their entry keys, the database snapshot
// under its checksum, the manifest last, all through the transport given
// (the envelope at an encrypted destination) with its naming. For the
// commands' tests that need generations at a destination before anything
// backs a notebook up for them. The bundle must not be open elsewhere: its
// snapshot is taken through a connection of this process.
//
// Users link qm_backup_engine and qm_testing_notebook.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/snapshot.h"
#include "backup/engine/upload.h"
#include "backup/engine/upload_estimate.h"
#include "svc-file/bundle.h"
#include "svc-file/bundle_manifest.h"
#include "testing/backup/written_generation.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/notebook/sql.h"

namespace qm::testing {

template <class Result>
auto must(Result result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().debug());
  if constexpr (!std::is_void_v<typename Result::value_type>) return std::move(*result);
}

// Backs the notebook bundle at `root` up to `destination` (plain or sealed)
// as generation `id` (none: the legacy layout, plain names only), made at
// `created_at`; answers the manifest written.
template <BackupTransport T>
destination::BackupManifest write_bundle_generation(const std::filesystem::path& root,
                                                    T& destination,
                                                    const destination::GenerationId& id,
                                                    std::int64_t created_at = 1'760'000'000) {
  const ObjectNaming naming =
      id ? backup_run::object_naming_of(destination) : ObjectNaming::plain();
  auto plan = must(backup_run::plan_uploads(root, destination, nullptr, naming), "plan");
  auto uploaded =
      must(backup_run::upload_bundle_files(root, destination, plan.entries, id, naming), "upload");
  destination::BackupManifest manifest;
  {
    NotebookBundle bundle = must(NotebookBundle::open(root), "open");
    auto guard = lock_for_test(*bundle.connection());
    const DatabaseSnapshot taken = must(snapshot::take_snapshot(guard), "snapshot");
    const ObjectKey key =
        must(destination::snapshot_object_key(id, taken.sha256, naming), "snapshot key");
    std::uint64_t bytes = 0;
    std::uint64_t objects = 0;
    must(backup_run::upload_snapshot(destination, key, taken.path, taken.size, bytes, objects),
         "snapshot object");
    manifest = manifest_for(taken, {}, must(bundle::read_manifest(root), "format").notebook_id);
    manifest.notebook_title = taken.notebook_title;
  }
  manifest.created_at = created_at;
  manifest.entries = std::move(uploaded.entries);
  must(put_manifest(destination, id, manifest), "manifest");
  return manifest;
}

template <BackupTransport T>
destination::BackupManifest write_bundle_generation(const NotebookFolder& notebook, T& destination,
                                                    const destination::GenerationId& id,
                                                    std::int64_t created_at = 1'760'000'000) {
  return write_bundle_generation(notebook.root(), destination, id, created_at);
}

}  // namespace qm::testing
