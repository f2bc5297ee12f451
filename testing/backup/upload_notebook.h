// A real notebook to back up: a bundle made by the bundle store, with blob
// files under their content's hash, a form's answers file and the
// notebook's settings file written beside it; the plan written as lines to
// compare; and the round trip the engine's upload tests run over every
// destination: plan, upload, read every object back.
//
// Users must link qm_testing_notebook and qm_backup_engine.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup/destination/destination_layout.h"
#include "backup/engine/upload.h"
#include "backup/engine/upload_estimate.h"
#include "platform/sha256.h"
#include "svc-file/bundle_manifest.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/test_support.h"

namespace qm::testing {

inline constexpr std::string_view kSettingsKey = ".settings/settings.json";
inline constexpr std::string_view kAnswersKey = "attachments/json/form-answers-page-1.json";

class UploadNotebook : public NotebookFolder {
 public:
  UploadNotebook() { create_bundle(); }

  // Writes `content` at the bundle-relative `relative` path, making the
  // folders on the way; answers the file's path.
  std::filesystem::path put(std::string_view relative, std::string_view content) const {
    const std::filesystem::path path = root() / relative;
    std::filesystem::create_directories(path.parent_path());
    write_text(path, content);
    return path;
  }
  // A blob of `content` where the blob store keeps it; answers its key.
  std::string put_blob(std::string_view content) const {
    const std::string hash = sha256_hex(content);
    const std::string key =
        "blobs/sha256/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash + ".bin";
    put(key, content);
    return key;
  }
  std::string notebook_id() const { return bundle::read_manifest(root()).value().notebook_id; }
};

// The plan as lines: "write <key>" and "present <key> <size> <sha256>",
// then "skipped <n>".
inline std::vector<std::string> plan_lines(const UploadPlan& plan) {
  std::vector<std::string> lines;
  for (const UploadPlanEntry& entry : plan.entries) {
    if (const auto* present = std::get_if<UploadPlanEntry::Present>(&entry.action)) {
      lines.push_back("present " + present->key + " " + std::to_string(present->size) + " " +
                      present->sha256);
    } else {
      lines.push_back("write " + entry.key());
    }
  }
  lines.push_back("skipped " + std::to_string(plan.skipped));
  return lines;
}

// The manifest a run would write for `uploaded` (the entries alone).
inline destination::BackupManifest manifest_of(const BundleUploadResult& uploaded,
                                               std::string notebook_id) {
  destination::BackupManifest manifest;
  manifest.notebook_id = std::move(notebook_id);
  manifest.snapshot = {"notebook.db", 0, std::string(64, '0')};
  manifest.entries = uploaded.entries;
  return manifest;
}

// Plans and uploads a notebook of two blobs, an answers file and the
// settings file to `destination` (a destination's transport, plain or
// sealed) as generation `generation`, and reads every object back through
// it: each must hold its file's bytes, each entry the file's SHA-256. A
// second plan against that generation finds the blobs present and writes
// the rest again. `salt` keeps the bytes apart from other tests' at a
// shared destination.
template <class Transport>
void upload_round_trip(Transport& destination, const std::string& generation,
                       std::string_view salt) {
  UploadNotebook notebook;
  const std::string one = "one " + std::string(salt);
  const std::string two(70'000, salt.empty() ? 'x' : salt[0]);
  const std::string answers = R"({"answer":")" + std::string(salt) + R"("})";
  const std::string settings = R"({"theme":")" + std::string(salt) + R"("})";
  const std::vector<std::pair<std::string, std::string>> files{
      {notebook.put_blob(one), one},
      {notebook.put_blob(two), two},
      {std::string(kAnswersKey), answers},
      {std::string(kSettingsKey), settings}};
  notebook.put(kAnswersKey, answers);
  notebook.put(kSettingsKey, settings);
  const ObjectNaming naming = backup_run::object_naming_of(destination);

  auto plan = backup_run::plan_uploads(notebook.root(), destination, nullptr, naming);
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  EXPECT_EQ(plan->already_present, 0u);
  auto uploaded = backup_run::upload_bundle_files(notebook.root(), destination, plan->entries,
                                                  generation, naming);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().debug();
  ASSERT_EQ(uploaded->entries.size(), files.size() + 1);
  EXPECT_EQ(uploaded->objects_written, files.size() + 1);

  const std::string format = read_text(notebook.root() / "format.json");
  auto format_key = destination::entry_object_key(generation, "format.json", naming);
  auto stored_format = destination.get(format_key.value());
  ASSERT_TRUE(stored_format.has_value()) << stored_format.error().debug();
  EXPECT_EQ(std::string(stored_format->begin(), stored_format->end()), format);
  for (const auto& [key, content] : files) {
    auto stored = destination.get(destination::entry_object_key(generation, key, naming).value());
    ASSERT_TRUE(stored.has_value()) << key << ": " << stored.error().debug();
    EXPECT_EQ(std::string(stored->begin(), stored->end()), content) << key;
    const auto entry = std::ranges::find(uploaded->entries, key, &destination::ManifestEntry::path);
    ASSERT_NE(entry, uploaded->entries.end()) << key;
    EXPECT_EQ(entry->sha256, sha256_hex(content)) << key;
    EXPECT_EQ(entry->size, content.size()) << key;
  }

  const auto previous = manifest_of(*uploaded, notebook.notebook_id());
  auto again = backup_run::plan_uploads(notebook.root(), destination, &previous, naming);
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  EXPECT_EQ(again->already_present, 2u);
  EXPECT_EQ(again->bytes_to_write, answers.size() + settings.size());
}

}  // namespace qm::testing
