// The fixture of the engine's cases over a destination (verification, the
// restore transfer): a notebook of seven nodes whose snapshot generations
// are written from, destinations of one kind made fresh as a case needs
// them, and a system temporary folder (TMPDIR) of the case's own, which
// must be empty again when the case ends. `Destination` is a
// ScriptedDestination over a plain or sealed test destination; a sealed one
// is made with its encryption declaration in place, as an opened encrypted
// destination has it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/engine/destination_kind.h"
#include "backup/engine/snapshot.h"
#include "backup/format/encryption_declaration.h"
#include "testing/backup/object_text.h"
#include "testing/backup/scripted_transport.h"
#include "testing/backup/written_generation.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"
#include "testing/work_folder.h"

namespace qm::testing {

// A root node and six pages under it.
inline std::string seven_nodes_sql() {
  std::string sql =
      "INSERT INTO nodes(id, kind, parent_id, name, position, created_at, updated_at) VALUES"
      " ('00000000-0000-7000-8000-000000000001', 'notebook', NULL, 'Trip', '80', 1, 10)";
  for (int page = 2; page <= 7; ++page) {
    sql += ", ('00000000-0000-7000-8000-00000000000" + std::to_string(page) +
           "', 'page', '00000000-0000-7000-8000-000000000001', 'Day', '8" + std::to_string(page) +
           "', 1, " + std::to_string(page * 10) + ")";
  }
  return sql;
}

// The bundle files of the generations: one in each folder a backup holds,
// one of them several segments deep; in path order, as the manifest lists
// them.
inline std::vector<GenerationFile> bundle_files() {
  return {{".settings/settings.json", "{}"},
          {"attachments/trip/day-1/ticket.txt", "one ticket"},
          {"blobs/ab/abcdef", std::string(70'000, 'b')},
          {"format.json", "{\"format_version\": 3}"}};
}

template <class Destination>
class EngineCase : public ::testing::Test {
 protected:
  using Transport = std::remove_reference_t<decltype(std::declval<Destination&>().transport())>;
  static constexpr bool kSealed = destination_kind::is_sealed<Transport>();

  EngineCase() {
    exec_sql(notebook_.conn(), seven_nodes_sql());
    std::filesystem::create_directory(tmp_);
  }
  void TearDown() override {
    EXPECT_EQ(names_in(tmp_), std::vector<std::string>{}) << "left in the temporary folder";
    EXPECT_EQ(work_entries(cache_), std::vector<std::string>{}) << "left in the work folder";
  }

 public:
  // A fresh destination of the kind under test; `declared` false leaves a
  // sealed one without its declaration.
  std::unique_ptr<Destination> fresh(bool declared = true) {
    auto destination = std::make_unique<Destination>();
    if (kSealed && declared) {
      auto put = put_object(destination->plain(), encryption_declaration::object_key(),
                            test_declaration());
      EXPECT_TRUE(put.has_value()) << put.error().debug();
    }
    return destination;
  }

  // The snapshot of the notebook, taken as a run takes it (in TMPDIR: drop
  // it before the case ends).
  DatabaseSnapshot snapshot() {
    auto guard = lock_for_test(notebook_.conn());
    auto taken = snapshot::take_snapshot(guard);
    if (!taken) throw std::runtime_error(taken.error().debug());
    return std::move(*taken);
  }

  // Writes generation `id` with the bundle files past the destination's
  // script, the manifest as `edit` leaves it; answers that manifest.
  template <class Edit = void (*)(destination::BackupManifest&)>
  destination::BackupManifest write(
      Destination& destination, const destination::GenerationId& id,
      std::string notebook_id = "notebook-id", Edit edit = [](destination::BackupManifest&) {}) {
    auto& writer = destination.transport().inner();
    // The legacy generation has plain names only.
    const ObjectNaming naming = id ? destination_kind::naming_of(writer) : ObjectNaming::plain();
    const DatabaseSnapshot taken = snapshot();
    const auto files = bundle_files();
    auto objects = put_generation_objects(writer, id, naming, taken, files);
    if (!objects) throw std::runtime_error(objects.error().debug());
    auto manifest = manifest_for(taken, files, std::move(notebook_id));
    edit(manifest);
    auto put = put_manifest(writer, id, manifest);
    if (!put) throw std::runtime_error(put.error().debug());
    return manifest;
  }

  // The key an entry or the snapshot of generation `id` is stored under.
  // (Not for the legacy generation at a sealed destination, which has none.)
  ObjectKey entry_key(Destination& destination, const destination::GenerationId& id,
                      std::string_view path) {
    return *destination::entry_object_key(id, path,
                                          destination_kind::naming_of(destination.transport()));
  }
  ObjectKey snapshot_key(Destination& destination, const destination::GenerationId& id,
                         std::string_view sha256) {
    return *destination::snapshot_object_key(id, sha256,
                                             destination_kind::naming_of(destination.transport()));
  }

  const std::filesystem::path& own() const { return own_.path(); }

 private:
  TempDir own_;
  NotebookDir notebook_;
  std::filesystem::path tmp_ = own_ / "tmp";
  ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};
  std::filesystem::path cache_ = own_ / "cache";
  ScopedEnv cache_env_{"XDG_CACHE_HOME", cache_.c_str()};
};

}  // namespace qm::testing
