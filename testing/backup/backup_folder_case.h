// A folder destination holding generations written as runs write them
// (distinct_generations.h), for the real program's tests of deleting and
// reconciling there: the requests naming it, its watermark and lease
// planted, what it holds read back and verified with the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/destination/backup_manifest.h"
#include "backup/engine/generations.h"
#include "backup/engine/verify.h"
#include "backup/format/lease.h"
#include "backup/format/reclaim_watermark.h"
#include "backup/transport/folder_transport.h"
#include "platform/clock.h"
#include "testing/backup/distinct_generations.h"
#include "testing/backup/written_generation.h"
#include "testing/process/headless.h"
#include "testing/test_support.h"

namespace qm::testing {

class BackupFolderCase : public ::testing::Test {
 protected:
  BackupFolderCase() { std::filesystem::create_directories(folder_); }

  nlohmann::ordered_json destination() const {
    return nlohmann::ordered_json{{"kind", "path"}, {"path", folder_.string()}};
  }
  nlohmann::ordered_json delete_req(std::string_view generation) const {
    return req({{"destination", destination()}, {"generation_id", generation}});
  }
  nlohmann::ordered_json reconcile_req(bool asserted) const {
    return req({{"destination", destination()}, {"listing_asserted_complete", asserted}});
  }

  // Generation `n` (see DistinctGenerations::write).
  destination::BackupManifest write(int n, std::string_view notebook_id, std::uint64_t ordinal,
                                    int shared_with = 0) {
    return generations_.write(writer_, n, notebook_id, ordinal, shared_with);
  }

  void put(std::string_view key, std::string_view body) {
    auto done = put_object(writer_, ObjectKey::parse(std::string(key)), body);
    ASSERT_TRUE(done) << done.error().debug();
  }
  void put_watermark(std::uint64_t reserved, std::uint64_t committed, std::uint64_t live) {
    put(ReclaimWatermark::kObjectKey, ReclaimWatermark{1, reserved, committed, live}.to_json());
  }
  // The watermark as the folder holds it.
  std::optional<ReclaimWatermark> watermark() const {
    const std::filesystem::path file = folder_ / ReclaimWatermark::kObjectKey;
    if (!std::filesystem::exists(file)) return std::nullopt;
    return ReclaimWatermark::from_json(read_text(file)).value();
  }
  // Another run's lease, taken `age_secs` ago.
  void put_foreign_lease(std::uint64_t age_secs) {
    const auto now = static_cast<std::uint64_t>(unix_seconds(system_clock()));
    put(Lease::kObjectKey, Lease::to_json("other-run", now - age_secs).value());
  }

  // The id the program's open wrote in the folder's identity marker.
  std::string destination_id() const {
    return nlohmann::ordered_json::parse(read_text(folder_ / ".quillmark-backup-destination.json"))
        .value("destination_id", "");
  }

  // The files only generation `n` (written on its own) stored.
  std::vector<std::filesystem::path> own_objects(
      int n, const destination::BackupManifest& manifest) const {
    std::vector<std::filesystem::path> files;
    for (const std::string& key :
         DistinctGenerations::own_keys(n, manifest, ObjectNaming::plain())) {
      files.push_back(folder_ / key);
    }
    return files;
  }

  // Every generation the folder lists verifies; answers their ids.
  std::vector<std::string> verify_listed() {
    auto listed = generations::summarise(writer_);
    EXPECT_TRUE(listed) << listed.error().debug();
    std::vector<std::string> ids;
    if (!listed) return ids;
    for (const auto& generation : *listed) {
      auto verified = verify::verify_generation(writer_, generation.id, ObjectNaming::plain());
      EXPECT_TRUE(verified) << generation.id.value_or("legacy") << ": "
                            << verified.error().display();
      ids.push_back(generation.id.value_or("legacy"));
    }
    return ids;
  }

  TempDir data_;  // the program's data folder
  TempDir store_;
  const std::filesystem::path folder_ = store_.path() / "backups";

 private:
  DistinctGenerations generations_;
  FolderTransport writer_{folder_, "writer"};
};

}  // namespace qm::testing
