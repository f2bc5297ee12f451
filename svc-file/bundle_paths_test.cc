#include "svc-file/bundle_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/text.h"
#include "svc-file/bundle_manifest.h"
#include "svc-file/errors/notebook.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(BundlePaths, LastComponentPassesOverTrailingSlashesAndDots) {
  struct Case {
    const char* path;
    std::optional<std::string> last;
  } cases[] = {
      {"/a/Notes.quillmark", "Notes.quillmark"},
      {"/a/Notes.quillmark/", "Notes.quillmark"},
      {"/a/Notes.quillmark/./", "Notes.quillmark"},
      {"a//b", "b"},
      {"./b", "b"},
      {"b", "b"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle::last_component(c.path), c.last) << c.path;
  EXPECT_EQ(bundle::basename_text("/x/a\xff.quillmark"), "a\xEF\xBF\xBD.quillmark");
  EXPECT_EQ(bundle::basename_text("/"), "");
}

TEST(BundlePaths, ValidateNotebookNameAndItsRejectionEvent) {
  struct Case {
    const char* path;
    const char* reason;  // nullptr: accepted
    const char* basename;
  } cases[] = {
      {"/home/u/Notes.quillmark", nullptr, nullptr},
      {"Notes.QUILLMARK", nullptr, nullptr},
      {"/home/u/Notes.QuillMark/", nullptr, nullptr},
      {".quillmark", nullptr, nullptr},
      {"/home/u/Caf\xC3\xA9.quillmark", nullptr, nullptr},
      {"", "empty", ""},
      {"/home/u/a\tb/Notes.quillmark", "control_char", "Notes.quillmark"},
      {"/home/u/Notes.quillmark\x7F", "control_char", "Notes.quillmark\x7F"},
      {"/home/u/\xC2\x85Notes.quillmark", "control_char", "\xC2\x85Notes.quillmark"},
      {"/home/u/Notes.quillmark.bak", "extension", "Notes.quillmark.bak"},
      {"/home/u/Notes", "extension", "Notes"},
      {"/home/u/\xFFNotes.quillmark", "extension", "\xEF\xBF\xBDNotes.quillmark"},
      {"/home/u/Notes.quillmark/..", "extension", ""},
      {"/", "extension", ""},
  };
  for (const auto& c : cases) {
    testing::LogCapture capture;
    auto r = bundle::validate_notebook_name(c.path);
    const auto events = capture.lines_for("quillmark_svc_file::bundle");
    if (!c.reason) {
      EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error().display();
      EXPECT_TRUE(events.empty()) << c.path;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.path;
    ASSERT_TRUE(r.error().is<svc_error::NotebookPathRejected>());
    EXPECT_EQ(r.error().display(), std::string("notebook bundle path rejected: ") + c.reason);
    ASSERT_EQ(events.size(), 1u) << c.path;
    const std::string fields = std::string(" INFO quillmark_svc_file::bundle: ") +
                               "event=\"notebook_path_rejected\" reason=\"" + c.reason +
                               "\" basename=" + debug_quote(c.basename) + "\n";
    EXPECT_TRUE(events[0].ends_with(fields)) << events[0] << "wanted: " << fields;
  }
}

TEST(BundlePaths, ReportPathRejectedTakesTheCallersReason) {
  testing::LogCapture capture;
  bundle::report_path_rejected("not_a_bundle", "/home/u/file.quillmark");
  const auto events = capture.lines_for("quillmark_svc_file::bundle");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].ends_with(
      "event=\"notebook_path_rejected\" reason=\"not_a_bundle\" basename=\"file.quillmark\"\n"))
      << events[0];
}

void make_bundle(const fs::path& dir, const std::string& id, const char* version = "0.18.0") {
  fs::create_directories(dir);
  FormatManifest m{"quillmark", version, id, 1742027400, "quillmark-svc-file/0.9.3"};
  ASSERT_TRUE(bundle::write_manifest(dir, m).has_value());
}

TEST(BundleListing, ListsUsableBundlesInUnicodeLowerCaseOrder) {
  testing::TempDir root;
  make_bundle(root / "B.quillmark", "id-B");
  make_bundle(root / "a.quillmark", "id-a");
  make_bundle(root / "Zeta.QuillMark", "id-Zeta");
  make_bundle(root / "x.quillmark", "id-x");
  make_bundle(root / "X.quillmark", "id-X");
  make_bundle(root / "\xC3\x84rger.quillmark", "id-Ärger");  // Ä sorts as ä
  make_bundle(root /
                  "\xC3\xA4"
                  "b.quillmark",
              "id-äb");
  // A word-final capital sigma lower-cases to the final sigma, so these two
  // tie and their bytes decide; a plain sigma would put the second first.
  make_bundle(root / "\xCE\x91\xCE\xA3.quillmark", "id-ΑΣ");
  make_bundle(root / "\xCE\xB1\xCF\x82.quillmark", "id-ας");
  make_bundle(root / ".quillmark", "id-empty");        // a name of exactly the ending counts
  fs::create_directory(root / "c");                    // no ending
  testing::write_text(root / "d.quillmark", "");       // a file
  fs::create_directory(root / "e.quillmark");          // no format.json
  make_bundle(root / "f.quillmark", "id-f", "2.0.0");  // too new
  fs::create_directory(root / "g.quillmark");
  testing::write_text(root / "g.quillmark" / "format.json", "{}");  // malformed
  fs::create_directories(root / "h.quillmark" / "format.json");     // not a regular file
  fs::create_directory_symlink(root / "a.quillmark", root / "link.quillmark");
  make_bundle(root / "c" / "nested.quillmark", "id-nested");  // not directly inside

  std::vector<std::string> names;
  for (const auto& e : bundle::list_bundles_in_root(root.path())) names.push_back(e.name);
  const std::vector<std::string> want = {"",
                                         "a",
                                         "B",
                                         "X",
                                         "x",
                                         "Zeta",
                                         "\xC3\xA4"
                                         "b",
                                         "\xC3\x84rger",
                                         "\xCE\x91\xCE\xA3",
                                         "\xCE\xB1\xCF\x82"};
  EXPECT_EQ(names, want);
}

// A manifest is read from the file itself: a linked one, a FIFO or a file
// over 64 KiB is not a manifest, and none of them holds up the listing. (The
// file that is too large is a sound manifest followed by spaces, which a
// reader without the limit would take.)
TEST(BundleListing, EntriesCarryPathAndIdAndOnlyPlainSmallManifestsCount) {
  testing::TempDir root;
  make_bundle(root / "a.quillmark", "id-a");
  make_bundle(root / "elsewhere", "id-linked");
  fs::create_directory(root / "b.quillmark");
  fs::create_symlink(root / "elsewhere" / "format.json", root / "b.quillmark" / "format.json");
  fs::create_directory(root / "c.quillmark");
  ASSERT_EQ(::mkfifo((root / "c.quillmark" / "format.json").c_str(), 0644), 0);
  make_bundle(root / "d.quillmark", "id-large");
  const fs::path large = root / "d.quillmark" / "format.json";
  testing::write_text(large,
                      testing::read_text(large) +
                          std::string(bundle::kMaxManifestBytes + 1 - fs::file_size(large), ' '));

  const auto list = bundle::list_bundles_in_root(root.path());
  const std::vector<BundleListEntry> want = {
      {"a", (root / "a.quillmark").string(), "id-a"},
  };
  EXPECT_EQ(list, want);
}

TEST(BundleListing, AnUnreadableRootGivesAnEmptyList) {
  testing::TempDir root;
  EXPECT_TRUE(bundle::list_bundles_in_root(root / "absent").empty());
  testing::write_text(root / "file", "");
  EXPECT_TRUE(bundle::list_bundles_in_root(root / "file").empty());
}

TEST(BundlePaths, SideFoldersAreBuiltFromTheRoot) {
  EXPECT_EQ(bundle::blobs_dir("/n/A.quillmark"), fs::path("/n/A.quillmark/blobs"));
  EXPECT_EQ(bundle::archive_dir("/n/A.quillmark"), fs::path("/n/A.quillmark/.archive"));
}

}  // namespace
}  // namespace qm
