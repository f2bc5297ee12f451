// A closed notebook backed up the way a backup run writes a generation: the
// bundle files under their entry keys, the database snapshot under its
// checksum, the manifest last, all through the transport given (the
// envelope at an encrypted destination) with its naming. For the tests that
// need a real generation at a destination before the backup command runs.
//
// Users must link qm_testing_notebook and qm_backup_engine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/snapshot.h"
#include "backup/engine/upload.h"
#include "svc-file/bundle.h"
#include "svc-file/bundle_manifest.h"
#include "testing/backup/written_generation.h"
#include "testing/notebook/sql.h"

namespace qm::testing {

// Backs up the notebook at `root` (no program holding it) as generation
// `id` at `transport`.
template <class T>
void back_up_notebook(const std::filesystem::path& root, T& transport, const std::string& id) {
  auto bundle = NotebookBundle::open(root);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().debug();
  const ObjectNaming naming = destination_kind::naming_of(transport);
  auto guard = lock_for_test(*bundle->connection());
  auto taken = snapshot::take_snapshot(guard);
  ASSERT_TRUE(taken.has_value()) << taken.error().debug();
  auto plan = backup_run::plan_uploads(root, transport, nullptr, naming);
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  auto uploaded = backup_run::upload_bundle_files(root, transport, plan->entries, id, naming);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().debug();
  auto snapshot_key = destination::snapshot_object_key(id, taken->sha256, naming);
  ASSERT_TRUE(snapshot_key.has_value());
  std::uint64_t bytes = 0;
  std::uint64_t objects = 0;
  auto stored = backup_run::upload_snapshot(transport, *snapshot_key, taken->path, taken->size,
                                            bytes, objects);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug();
  destination::BackupManifest manifest;
  manifest.notebook_id = bundle::read_manifest(root).value().notebook_id;
  manifest.created_at = 1'760'000'000;
  manifest.source = {taken->schema_version, "test"};
  manifest.snapshot = {"notebook.db", taken->size, taken->sha256};
  manifest.entries = uploaded->entries;
  manifest.freshness = taken->freshness;
  auto put = put_manifest(transport, id, manifest);
  ASSERT_TRUE(put.has_value()) << put.error().debug();
}

}  // namespace qm::testing
