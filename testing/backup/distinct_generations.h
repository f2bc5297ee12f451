// Generations written as runs leave them, each with objects of its own, for
// the tests of deleting a generation and reclaiming what only it used: a
// notebook of seven nodes that changes before each generation's snapshot,
// and per generation a settings file and a format file (both stored under
// the generation's id), a blob and that snapshot. A generation may instead
// share another's snapshot and blob, so that it stores nothing of its own
// but its manifest. Written through the transport given (the envelope at a
// sealed destination) with its naming.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/snapshot.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/written_generation.h"
#include "testing/notebook/sql.h"

namespace qm::testing {

class DistinctGenerations {
 public:
  DistinctGenerations() { exec_sql(notebook_.conn(), seven_nodes_sql()); }

  // Writes generation `n` (generation_id(n)) of `notebook_id`, with
  // `ordinal` in its manifest (none for 0), its snapshot and blob those of
  // generation `shared_with` when that is not 0; answers its manifest.
  template <class T>
  destination::BackupManifest write(T& writer, int n, std::string_view notebook_id,
                                    std::uint64_t ordinal, int shared_with = 0) {
    std::vector<GenerationFile> files = files_of(shared_with ? shared_with : n);
    if (shared_with) {
      std::erase_if(files, [](const GenerationFile& f) { return !f.path.starts_with("blobs/"); });
    } else {
      snapshots_[n] = next_snapshot();
    }
    const DatabaseSnapshot& taken = *snapshots_.at(shared_with ? shared_with : n);
    const std::string id = generation_id(n);
    if (auto put =
            put_generation_objects(writer, id, destination_kind::naming_of(writer), taken, files);
        !put) {
      throw std::runtime_error(put.error().debug());
    }
    auto manifest = manifest_for(taken, files, std::string(notebook_id));
    if (ordinal != 0) manifest.ordinal = ordinal;
    if (auto put = put_manifest(writer, id, manifest); !put) {
      throw std::runtime_error(put.error().debug());
    }
    return manifest;
  }

  // The keys of what only generation `n`, written on its own, stores
  // besides its manifest.
  static std::vector<std::string> own_keys(int n, const destination::BackupManifest& manifest,
                                           const ObjectNaming& naming) {
    const std::string id = generation_id(n);
    std::vector<std::string> keys;
    for (const GenerationFile& file : files_of(n)) {
      keys.push_back(destination::entry_object_key(id, file.path, naming).value().text());
    }
    keys.push_back(
        destination::snapshot_object_key(id, manifest.snapshot.sha256, naming).value().text());
    return keys;
  }

  static std::vector<GenerationFile> files_of(int n) {
    return {{".settings/settings.json", "{\"generation\": " + std::to_string(n) + "}"},
            {"blobs/ab/blob-" + std::to_string(n), std::string(1'000 * n + 7, 'b')},
            {"format.json", "{\"format_version\": " + std::to_string(n) + "}"}};
  }

 private:
  // A row more in the notebook, then its snapshot: no two alike.
  std::unique_ptr<DatabaseSnapshot> next_snapshot() {
    const std::string n = std::to_string(100 + changes_++);
    exec_sql(notebook_.conn(),
             "INSERT INTO nodes(id, kind, parent_id, name, position, created_at, updated_at) "
             "VALUES ('00000000-0000-7000-8000-000000000" +
                 n + "', 'page', '00000000-0000-7000-8000-000000000001', 'Extra', '9" + n +
                 "', 1, 99)");
    auto guard = lock_for_test(notebook_.conn());
    auto taken = snapshot::take_snapshot(guard);
    if (!taken) throw std::runtime_error(taken.error().debug());
    return std::make_unique<DatabaseSnapshot>(std::move(*taken));
  }

  NotebookDir notebook_;
  std::map<int, std::unique_ptr<DatabaseSnapshot>> snapshots_;
  int changes_ = 0;
};

}  // namespace qm::testing
