#include "api-host/notebook_state_user_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "api-host/notebook_state_listing.h"
#include "svc-file/bundle_manifest.h"
#include "testing/test_support.h"

namespace qm::notebook_state {
namespace {

namespace fs = std::filesystem;
using R = UserPathRejection;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(UserPaths, ValidateUserPathTakesTheFirstBrokenRule) {
  const std::string exactly_4096 = "/" + std::string(4095, 'a');
  struct Case {
    std::string text;
    std::optional<R> rejection;  // none: accepted unchanged
  } cases[] = {
      {"", R::empty_path},
      {exactly_4096, std::nullopt},
      {exactly_4096 + "a", R::length_exceeded},
      {"a\t" + std::string(4095, 'b'), R::length_exceeded},  // length before control characters
      {"notes\tx", R::control_char},                         // even when also relative
      {"/notes/\x7F", R::control_char},
      {"/notes/\xC2\x9F", R::control_char},  // U+009F
      {"/notes/\xC2\xA0", std::nullopt},     // U+00A0 is no control character
      {"Notes", R::relative_path},
      {"C:\\Notes", R::relative_path},
      {"C:Notes", R::relative_path},
      {"\\Notes", R::relative_path},
      {"./Notes", R::relative_path},
      {"/a/../b", R::dot_dot_segment},
      {"/a\\..\\b", R::dot_dot_segment},
      {"/a/./../b", R::dot_segment},  // the first from the left
      {"/a/..", R::dot_dot_segment},
      {"/a/.", R::dot_segment},
      {"/Notes//Trip.quillmark/", std::nullopt},
      {"/a/.../b./.c", std::nullopt},
      {"/Notizen/\xC3\x84\xC3\x96\xC3\x9F/\xD0\x96/\xE7\xAC\x94\xE8\xAE\xB0", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = validate_user_path(c.text);
    if (c.rejection) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), *c.rejection) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << rejection_word(got.error());
      EXPECT_EQ(*got, c.text);
    }
  }
}

TEST(UserPaths, CanonicalizeResolvesLinksAndRefusesWhatCannotBeResolved) {
  testing::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const auto canonical = canonicalize_user_path((dir / "link").string());
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, fs::canonical(dir / "real"));

  EXPECT_EQ(canonicalize_user_path((dir / "missing").string()).error(), R::canonicalize_failed);
  EXPECT_EQ(canonicalize_user_path("relative").error(), R::relative_path);
  EXPECT_EQ(rejection_word(R::canonicalize_failed), "canonicalize_failed");
}

TEST(UserPaths, ValidateFolderNameTrimsThenChecksInOrder) {
  struct Case {
    std::string name;
    std::string expected;  // the trimmed name, or the rejection word
    bool accepted;
  } cases[] = {
      {"  Trip \u3000", "Trip", true},
      {"Trip Notes", "Trip Notes", true},
      {std::string(120, 'a'), std::string(120, 'a'), true},
      {std::string(121, 'a'), "too_long", false},
      {repeat("\xE7\xAC\x94", 120), repeat("\xE7\xAC\x94", 120), true},  // characters, not bytes
      {repeat("\xE7\xAC\x94", 121), "too_long", false},
      {"a/b", "separator", false},
      {"a\\b", "separator", false},
      {"a\x01"
       "b",
       "control_char", false},
      {"a\xC2\x85"
       "b",
       "control_char", false},
      {".hidden", "leading_dot", false},
      {" .hidden", "leading_dot", false},
      {"", "empty_name", false},
      {" \t\n\u2003", "empty_name", false},
      {std::string(121, '/'), "too_long", false},  // length before separators
  };
  for (const auto& c : cases) {
    const auto got = validate_folder_name(c.name);
    if (c.accepted) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.expected) << c.name;
    }
  }
}

TEST(UserPaths, ResolveNewNotebookPathComposesInsideTheCanonicalFolder) {
  testing::TempDir dir;
  fs::create_directory(dir / "Notebooks");
  fs::create_directory_symlink(dir / "Notebooks", dir / "via-link");
  const std::string folder = fs::canonical(dir / "Notebooks").string();
  const std::string missing = (dir / "missing").string();
  struct Case {
    std::string root;
    std::string name;
    std::expected<std::string, std::string> result;
  } cases[] = {
      {folder, "Trip", folder + "/Trip.quillmark"},
      {(dir / "via-link").string(), "  Trip  ", folder + "/Trip.quillmark"},
      {folder, "C:x", folder + "/C:x.quillmark"},  // a drive prefix means nothing here
      {missing, "Trip", std::unexpected("container_root rejected: canonicalize_failed")},
      {"relative", "Trip", std::unexpected("container_root rejected: relative_path")},
      {"relative", ".bad", std::unexpected("notebook_name rejected: leading_dot")},
      {folder, "a/b", std::unexpected("notebook_name rejected: separator")},
      {folder, std::string(120, 'n'), folder + "/" + std::string(120, 'n') + ".quillmark"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_new_notebook_path(c.root, c.name), c.result) << c.root << " " << c.name;
  }
}

TEST(UserPaths, ResolveNewNotebookPathRefusesAComposedPathThatIsTooLong) {
  // A folder path near the limit: the composed path passes 4096 bytes.
  testing::TempDir dir;
  fs::path deep = fs::canonical(dir.path());
  while (deep.native().size() + 201 <= 3990) deep /= std::string(200, 'd');
  deep /= std::string(3990 - deep.native().size() - 1, 'e');  // 3990 bytes in all
  ASSERT_TRUE(fs::create_directories(deep));
  const std::string name(100, 'n');
  EXPECT_EQ(resolve_new_notebook_path(deep.string(), name),
            std::unexpected(std::string("composed path rejected: length_exceeded")));
}

// A bundle folder with a manifest of the given format version.
void make_bundle(const fs::path& dir, std::string_view notebook_id, std::string_view version) {
  fs::create_directories(dir);
  testing::write_text(dir / bundle::kManifestFileName,
                      "{\"format\":\"quillmark\",\"format_version\":\"" + std::string(version) +
                          "\",\"notebook_id\":\"" + std::string(notebook_id) +
                          "\",\"created_at\":1700000000,\"created_by\":\"test\"}");
}

TEST(NotebookListing, ListsTheUsableBundlesByName) {
  testing::TempDir dir;
  const fs::path root = dir / "Notebooks";
  fs::create_directory(root);
  make_bundle(root / "b.QUILLMARK", "id-b", "0.18.0");
  make_bundle(root / "A.quillmark", "id-a", "0.18.0");
  make_bundle(root / "future.quillmark", "id-f", "1.0.0");
  testing::write_text(root / "c.txt", "x");
  fs::create_directory(root / "d.quillmark");

  const auto listed = list_notebooks_in_root(root.string());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "A");
  EXPECT_EQ((*listed)[0].path, (root / "A.quillmark").string());
  EXPECT_EQ((*listed)[0].notebook_id, "id-a");
  EXPECT_EQ((*listed)[1].name, "b");
  EXPECT_EQ(records::to_text(*listed),
            "[{\"name\":\"A\",\"path\":" + records::to_text((root / "A.quillmark").string()) +
                ",\"notebook_id\":\"id-a\"},{\"name\":\"b\",\"path\":" +
                records::to_text((root / "b.QUILLMARK").string()) + ",\"notebook_id\":\"id-b\"}]");

  // Missing folders list nothing; the path rules still apply.
  EXPECT_EQ(list_notebooks_in_root((dir / "missing").string())->size(), 0u);
  EXPECT_EQ(list_notebooks_in_root("Notebooks").error(), "container_root rejected: relative_path");
  EXPECT_EQ(list_notebooks_in_root("").error(), "container_root rejected: empty_path");
}

}  // namespace
}  // namespace qm::notebook_state
