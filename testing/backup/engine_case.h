// The fixtures of the engine's cases over fresh destinations of one kind,
// each with a folder of its own and a system temporary folder (TMPDIR) and
// work folder (XDG_CACHE_HOME) of the case's own, which must be empty again
// when the case ends. `Destination` is a ScriptedDestination over a plain or
// sealed test destination; a sealed one is made with its encryption
// declaration in place, as an opened encrypted destination has it.
//
// EngineCase (verification, the restore transfer, reclaiming): a notebook of
// seven nodes whose snapshot generations are written from.
//
// BackupRunCase (the backup run): a real notebook to back up (an open
// bundle with pages under a root, two pictures in the blob store, a form's
// answers file and the settings file), the run's events in the order
// written and what a generation holds read back into plain files; the run's
// snapshot folder goes on every path.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/engine/backup_run.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/generations.h"
#include "backup/engine/snapshot.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/lease.h"
#include "backup/objects/errors/destination.h"
#include "svc-file/bundle.h"
#include "testing/backup/kill_rounds.h"
#include "testing/backup/object_text.h"
#include "testing/backup/scripted_transport.h"
#include "testing/backup/upload_notebook.h"
#include "testing/backup/written_generation.h"
#include "testing/notebook/sql.h"
#include "testing/process/program.h"
#include "testing/test_support.h"
#include "testing/work_folder.h"

namespace qm::testing {

// What both fixtures share: the case's own folder, `Notebook` made first,
// then the temporary and work folders the case must leave empty, and fresh
// destinations of the kind under test.
template <class Destination, class Notebook>
class DestinationCase : public ::testing::Test {
 protected:
  using Transport = std::remove_reference_t<decltype(std::declval<Destination&>().transport())>;

  DestinationCase() { std::filesystem::create_directory(tmp_); }
  void TearDown() override {
    EXPECT_EQ(names_in(tmp_), std::vector<std::string>{}) << "left in the temporary folder";
    EXPECT_EQ(work_entries(cache_), std::vector<std::string>{}) << "left in the work folder";
  }

 public:
  static constexpr bool kSealed = destination_kind::is_sealed<Transport>();

  // A fresh destination of the kind under test; `declared` false leaves a
  // sealed one without its declaration.
  std::unique_ptr<Destination> fresh(bool declared = true) {
    auto destination = std::make_unique<Destination>();
    if (kSealed && declared) declare(*destination);
    return destination;
  }
  static void declare(Destination& destination) {
    auto put =
        put_object(destination.plain(), encryption_declaration::object_key(), test_declaration());
    ASSERT_TRUE(put.has_value()) << put.error().debug();
  }

  Notebook& notebook() { return notebook_; }
  const std::filesystem::path& own() const { return own_.path(); }

 private:
  TempDir own_;
  Notebook notebook_;
  std::filesystem::path tmp_ = own_ / "tmp";
  ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};
  std::filesystem::path cache_ = own_ / "cache";
  ScopedEnv cache_env_{"XDG_CACHE_HOME", cache_.c_str()};
};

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
class EngineCase : public DestinationCase<Destination, NotebookDir> {
 protected:
  EngineCase() { exec_sql(this->notebook().conn(), seven_nodes_sql()); }

 public:
  // The snapshot of the notebook, taken as a run takes it (in TMPDIR: drop
  // it before the case ends).
  DatabaseSnapshot snapshot() {
    auto guard = lock_for_test(this->notebook().conn());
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
};

// The notebook's title: long enough that no sealed byte run repeats it.
inline constexpr std::string_view kRunNotebookTitle = "Expedition log of the northern coast";

// A root node with that title and five pages under it.
inline std::string run_notebook_sql() {
  std::string sql =
      "INSERT INTO nodes(id, kind, parent_id, name, position, created_at, updated_at) VALUES"
      " ('00000000-0000-7000-8000-000000000001', 'notebook', NULL, '" +
      std::string(kRunNotebookTitle) + "', '80', 1, 10)";
  for (int page = 2; page <= 6; ++page) {
    sql += ", ('00000000-0000-7000-8000-00000000000" + std::to_string(page) +
           "', 'page', '00000000-0000-7000-8000-000000000001', 'Harbour survey day " +
           std::to_string(page) + "', '8" + std::to_string(page) + "', 1, " +
           std::to_string(page * 10) + ")";
  }
  return sql;
}

// The lines of `sqlite3 path .dump` (the database's schema and rows as
// SQL), sorted: a copy made by VACUUM INTO holds the same statements, its
// schema entries in another order.
inline std::vector<std::string> sqlite_dump(const std::filesystem::path& path) {
  ChildProcess shell({"sqlite3", path.string(), ".dump"}, {});
  const int status = shell.wait();
  std::vector<std::string> lines;
  while (auto line = shell.read_line(1'000)) lines.push_back(std::move(*line));
  if (status != 0) return {"sqlite3 failed: " + shell.stderr_text()};
  std::ranges::sort(lines);
  return lines;
}

// What a generation must hold of the bundle at `root`: format.json and
// every file of the three folders, by bundle-relative path.
inline std::map<std::string, std::string> bundle_source_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files{{"format.json", read_text(root / "format.json")}};
  for (std::string_view folder : backup_run::kBundleFolders) {
    if (!std::filesystem::exists(root / folder)) continue;
    for (const auto& [path, content] : files_below(root / folder)) {
      files[std::string(folder) + "/" + path] = content;
    }
  }
  return files;
}

// Two pictures of `bytes` each, distinct, so that a sealed destination can
// be searched for them.
inline std::vector<std::string> run_pictures(std::size_t bytes) {
  std::vector<std::string> pictures;
  for (char c : {'p', 'q'}) {
    std::string picture = "\x89PNG picture " + std::string(1, c) + " ";
    while (picture.size() < bytes) picture += "pixel row " + std::to_string(picture.size()) + c;
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

// The open notebook of the run's cases.
class RunNotebook : public UploadNotebook {
 public:
  // `picture_bytes` sizes each picture.
  explicit RunNotebook(std::size_t picture_bytes = 90'000)
      : bundle_(open_bundle()), pictures_(run_pictures(picture_bytes)) {
    exec_sql(conn(), run_notebook_sql());
    for (const std::string& picture : pictures_) put_blob(picture);
    put(kAnswersKey, R"({"answers":{"q1":"yes"}})");
    put(kSettingsKey, R"({"theme":"day"})");
  }

  const BundleConnection& conn() const { return *bundle_.connection(); }
  const std::vector<std::string>& pictures() const { return pictures_; }

  std::map<std::string, std::string> source_files() const { return bundle_source_files(root()); }

 private:
  NotebookBundle bundle_;
  std::vector<std::string> pictures_;
};

// A generation read back: its files by path and its database in a file.
struct TransferredGeneration {
  std::map<std::string, std::string> files;
  std::filesystem::path database;
};

// The run's own events on the backup lifecycle's targets, as "op fields",
// in the order written.
inline std::vector<std::string> run_events(const LogCapture& log) {
  static constexpr std::string_view kOps[] = {"backup_started",
                                              "backup_succeeded",
                                              "backup_failed",
                                              "backup_source_integrity_failed",
                                              "backup_orphans_reclaimed",
                                              "backup_files_skipped",
                                              "backup_reclaim_refused",
                                              "backup_reclaim_lease_lost"};
  std::vector<std::string> events;
  for (const std::string& line : log.lines()) {
    if (line.find(" quillmark.bundle_lifecycle: ") == std::string::npos &&
        line.find(" quillmark.bundle_lifecycle_failed: ") == std::string::npos) {
      continue;
    }
    std::string event = audit_event(line);
    const std::string op = event.substr(0, event.find(' '));
    for (std::string_view known : kOps) {
      if (op == known) events.push_back(std::move(event));
    }
  }
  return events;
}

template <class Destination>
class BackupRunCase : public DestinationCase<Destination, RunNotebook> {
 public:
  SvcResult<BackupRunOutcome> run(Destination& destination,
                                  const backup_run::StepObserver& observer = {},
                                  LeaseTiming timing = {}) {
    return backup_run::run_backup(this->notebook().conn(), this->notebook().root(),
                                  destination.transport(), observer, {}, timing);
  }
  // A run that keeps its record of acknowledged uploads in `records`.
  SvcResult<BackupRunOutcome> run_recording(Destination& destination,
                                            const std::filesystem::path& records,
                                            const backup_run::StepObserver& observer = {}) {
    return backup_run::run_backup(this->notebook().conn(), this->notebook().root(),
                                  destination.transport(), observer, records);
  }

  std::vector<std::string> events() const { return run_events(log_); }
  LogCapture& log() { return log_; }

  // The transport that stores the objects as they lie (under the envelope).
  static auto& stored(Destination& destination) { return destination.plain(); }

  destination::BackupManifest manifest(Destination& destination, const std::string& generation) {
    auto read = generations::read_manifest(destination.transport(), generation);
    if (!read) throw std::runtime_error(read.error().debug());
    return std::move(*read);
  }

  // Every object of `generation` fetched into plain files.
  TransferredGeneration transfer(Destination& destination, const std::string& generation) {
    auto& transport = destination.transport();
    const ObjectNaming naming = destination_kind::naming_of(transport);
    const auto read = manifest(destination, generation);
    TransferredGeneration out;
    for (const auto& entry : read.entries) {
      out.files[entry.path] =
          get_text(transport, destination::entry_object_key(generation, entry.path, naming));
    }
    out.database = this->own() / ("transferred-" + generation + ".db");
    write_text(out.database, get_text(transport, destination::snapshot_object_key(
                                                     generation, read.snapshot.sha256, naming)));
    return out;
  }

  // Every stored object by its stored name, as it lies.
  std::map<std::string, std::string> stored_objects(Destination& destination) {
    auto& plain = stored(destination);
    auto listed = plain.list("");
    if (!listed) throw std::runtime_error(listed.error().debug());
    std::map<std::string, std::string> objects;
    for (const ObjectMeta& meta : *listed)
      objects[meta.key] = get_text(plain, ObjectKey::parse(meta.key));
    return objects;
  }

  // The run id came from the transport's binding, or is a new version 7 id.
  bool run_id_fits(Destination& destination, const std::string& run_id) {
    if (auto bound = bound_run_id_of(destination.transport())) {
      return run_id == *bound;
    }
    return run_id.size() == 36 && run_id[14] == '7';
  }

  void lease_is_gone(Destination& destination) {
    auto lease = stored(destination).get(lease::object_key());
    ASSERT_FALSE(lease.has_value());
    EXPECT_TRUE(lease.error().template is<svc_error::DestinationObjectMissing>());
  }

 private:
  template <class T>
  static std::string get_text(T& transport, SvcResult<ObjectKey> key) {
    if (!key) throw std::runtime_error(key.error().debug());
    auto got = transport.get(*key);
    if (!got) throw std::runtime_error(got.error().debug());
    return std::string(got->begin(), got->end());
  }

  LogCapture log_;
};

}  // namespace qm::testing
