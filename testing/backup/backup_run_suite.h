// The cases of the backup run (backup_run::run_backup) that every kind of
// destination must pass, plain and sealed: a real notebook (pages, pictures,
// a form's answers, settings) backed up, its generation verified and read
// back into an empty folder, file for file and row for row; and the files
// that change between runs each kept with its own generation. Instantiate
// the suite with a ScriptedDestination over a test destination:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Folder, BackupRunKinds,
//                                  ScriptedDestination<FolderDestination>);
//
// The programs that instantiate it link the backup engine, the notebook
// test kit and the process test kit (the sqlite3 shell dumps databases).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/engine/backup_run.h"
#include "backup/engine/generations.h"
#include "backup/engine/reclaim_mark.h"
#include "backup/engine/verify.h"
#include "testing/backup/engine_case.h"

namespace qm::testing {

template <class Destination>
class BackupRunKinds : public BackupRunCase<Destination> {};

TYPED_TEST_SUITE_P(BackupRunKinds);

TYPED_TEST_P(BackupRunKinds, WritesAVerifiedGenerationEqualToTheNotebook) {
  auto destination = this->fresh();
  auto& transport = destination->transport();
  auto outcome = this->run(*destination);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();

  const auto source = this->notebook().source_files();
  std::uint64_t bytes = 0;
  for (const auto& [path, content] : source) bytes += content.size();
  ASSERT_TRUE(outcome->generation_id.has_value());
  const std::string generation = *outcome->generation_id;
  EXPECT_TRUE(this->run_id_fits(*destination, outcome->run_id)) << outcome->run_id;
  EXPECT_EQ(outcome->destination_id, "destination-id");
  EXPECT_EQ(outcome->notebook_id, this->notebook().notebook_id());
  EXPECT_EQ(outcome->objects_skipped, 0u);
  const auto stored_snapshot = this->manifest(*destination, generation).snapshot;
  EXPECT_EQ(outcome->objects_written, source.size() + 1);
  EXPECT_EQ(outcome->bytes_written, bytes + stored_snapshot.size);
  EXPECT_EQ(outcome->reclaimed, 0u);
  EXPECT_FALSE(outcome->reclaim_skipped_concurrent);
  EXPECT_FALSE(outcome->reclaim_refused_stale_listing);

  auto verified = verify::verify_generation(transport, outcome->generation_id,
                                            destination_kind::naming_of(transport));
  ASSERT_TRUE(verified.has_value()) << verified.error().debug();
  EXPECT_EQ(verified->ordinal, 1u);
  EXPECT_EQ(verified->source.app_version, "0.9.3");
  EXPECT_EQ(verified->notebook_title, std::optional<std::string>(std::string(kRunNotebookTitle)));
  EXPECT_EQ(verified->encryption.has_value(), this->kSealed);

  const auto restored = this->transfer(*destination, generation);
  EXPECT_EQ(restored.files, source);
  const auto dumped = sqlite_dump(restored.database);
  EXPECT_GT(dumped.size(), 10u);
  EXPECT_TRUE(dumped == sqlite_dump(this->notebook().root() / "notebook.db"))
      << "the generation's database is not the notebook's";

  const std::string identity =
      "run_id=" + outcome->run_id +
      " destination_id=destination-id notebook_id=" + outcome->notebook_id +
      " generation_id=" + generation;
  EXPECT_EQ(this->events(),
            (std::vector<std::string>{
                "backup_started " + identity,
                "backup_succeeded " + identity +
                    " objects_written=" + std::to_string(outcome->objects_written) +
                    " objects_skipped=0 bytes_written=" + std::to_string(outcome->bytes_written) +
                    " reclaim_skipped_concurrent=false streamed=true"}));
  if constexpr (TestFixture::kSealed) {
    for (const auto& [key, body] : this->stored_objects(*destination)) {
      EXPECT_EQ(body.find(kRunNotebookTitle), std::string::npos) << "the title in " << key;
      for (const auto& picture : this->notebook().pictures()) {
        EXPECT_EQ(body.find(picture), std::string::npos) << "a picture's bytes in " << key;
      }
    }
  }
  auto watermark = reclaim_mark::load(this->stored(*destination));
  ASSERT_TRUE(watermark.has_value() && watermark->has_value());
  EXPECT_EQ(**watermark, (ReclaimWatermark{1, 1, 1, 1}));
  this->lease_is_gone(*destination);
}

// Bundle files rewritten between runs: the settings at the same size and
// at another, a form's answers. Every generation keeps its own bytes; the
// second run of an unchanged database finds its snapshot present.
TYPED_TEST_P(BackupRunKinds, EachGenerationKeepsItsOwnFiles) {
  auto destination = this->fresh();
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> generations;
  const std::vector<std::pair<std::string_view, std::string>> edits = {
      {"", ""},
      {kSettingsKey, R"({"theme":"night"})"},  // the same size as the first
      {kSettingsKey, R"({"theme":"a longer name"})"},
      {kAnswersKey, R"({"answers":{"q1":"rewritten"}})"}};
  for (const auto& [path, content] : edits) {
    if (!path.empty()) this->notebook().put(path, content);
    auto outcome = this->run(*destination);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
    if (!path.empty()) {
      // Only the changed file and format.json, its generation's own, are
      // sent; the pictures and the unchanged snapshot are found present.
      EXPECT_EQ(outcome->objects_skipped, this->notebook().pictures().size() + 1) << path;
    }
    generations.emplace_back(*outcome->generation_id, this->notebook().source_files());
  }
  ASSERT_EQ(this->notebook().source_files().at(std::string(kSettingsKey)),
            R"({"theme":"a longer name"})");
  auto& transport = destination->transport();
  for (const auto& [generation, files] : generations) {
    SCOPED_TRACE(generation);
    auto verified =
        verify::verify_generation(transport, generation, destination_kind::naming_of(transport));
    ASSERT_TRUE(verified.has_value()) << verified.error().debug();
    EXPECT_EQ(this->transfer(*destination, generation).files, files);
  }
  auto listed = generations::list_with_unreadable(transport);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->readable.size(), generations.size());
  EXPECT_TRUE(listed->unreadable.empty());
}

REGISTER_TYPED_TEST_SUITE_P(BackupRunKinds, WritesAVerifiedGenerationEqualToTheNotebook,
                            EachGenerationKeepsItsOwnFiles);

}  // namespace qm::testing
