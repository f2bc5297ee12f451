/*
 * Runs OnDisk's reads, saves and updates on real files in a temporary folder, and judges them by
 * the returned record or full error text, the bytes and mode on disk, and the names left in the
 * folder. Three kinds share one file name and one lock, so the same path can be read under either
 * error family or either link rule. The fixture only names the folder, so a test puts a file,
 * FIFO, link or folder there itself when it needs a particular starting state. Tests that change
 * the umask, a signal's handling or the file size limit restore it before the next check.
 */
#include "svc-file/on_disk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/owned_temp.h"
#include "testing/owned_temp_names.h"
#include "testing/permission_override.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

struct Item {
  std::string label;
  // A double, so that one field serves both the layout of a whole number, written as 1700000000.0,
  // and a NaN, which JSON cannot carry.
  double at = 0;
  static constexpr auto kRecord = records::record<Item>(
      "Item", records::field("label", &Item::label), records::field("at", &Item::at));
  friend bool operator==(const Item&, const Item&) = default;
};

struct Sample {
  std::string name;
  std::vector<Item> items;
  std::map<std::string, int> tags;
  std::optional<std::string> note;
  // The fields are written in this order, as the expected text of the layout test shows;
  // reordering them here changes that text.
  static constexpr auto kRecord = records::record<Sample>(
      "Sample", records::field("name", &Sample::name), records::defaulted("items", &Sample::items),
      records::defaulted("tags", &Sample::tags), records::optional("note", &Sample::note));
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The kinds hold this function's address rather than the lock itself, which lets them be
// constexpr; the lock is built at the first call. The mutex is not recursive, so a change or saved
// callback that saved a file of these kinds would wait for itself.
OnDiskWriteLock& sample_lock() {
  static OnDiskWriteLock lock;
  return lock;
}

// Version 1 is both the one written and the newest one read, so the tests use 2 and 9 as newer
// versions and 0 as an invalid one.
constexpr OnDiskKind kSettingsKind{"sample.json",          1,
                                   OnDiskFamily::settings, FolderLinks::followed,
                                   &sample_lock,           FileAccess::owner_only};
// Differs from kSettingsKind in the family alone, so a different outcome for the same file can
// only come from the family's errors.
constexpr OnDiskKind kCatalogKind{"sample.json",         1,
                                  OnDiskFamily::catalog, FolderLinks::followed,
                                  &sample_lock,          FileAccess::owner_only};
constexpr OnDiskKind kInsideNotebook{"sample.json",          1,
                                     OnDiskFamily::settings, FolderLinks::refused,
                                     &sample_lock,           FileAccess::shared};

// Has a name of its own, so a result that fell back to the absent value cannot be mistaken for a
// default-built Sample or for a saved one.
const Sample kAbsent{"absent", {}, {}, std::nullopt};
// Fills every field, so a comparison after a save also shows a list, map or optional lost on the
// way.
const Sample kOld{"old", {{"a", 1.5}}, {{"k", 1}}, "note"};
const Sample kNew{"new", {}, {}, std::nullopt};

// The error text of a result, or "ok".
template <class T>
std::string outcome(const SvcResult<T>& r) {
  return r ? "ok" : r.error().display();
}

// The names in a folder that a save's temporary file would have.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : testing::names_in(dir)) {
    // The shorter prefix is counted too, although saves do not use it: the sweep test plants
    // .tmpabcDEF and must see that it is still there.
    if (name.starts_with(".tmp") || name.starts_with(".quillmark-tmp-save-")) out.push_back(name);
  }
  return out;
}

class OnDiskTest : public ::testing::Test {
 protected:
  // Nothing creates this folder until a test or a save does; the missing-folder checks rely on
  // that.
  fs::path folder() const { return dir_ / "files"; }
  fs::path file() const { return folder() / "sample.json"; }

  testing::TempDir dir_;
};

TEST_F(OnDiskTest, TheFileIsTheEnvelopeInThePrettyLayoutAndReadsBack) {
  // The compiler turns the escape into the character itself, here and in the expected text, so the
  // test also requires the file to hold the character rather than a JSON escape.
  const Sample sample{"caf\u00e9", {{"x", 1700000000}, {"y", 0.25}}, {}, std::nullopt};
  ASSERT_TRUE(OnDisk::write_file(folder(), kSettingsKind, sample));
  EXPECT_EQ(testing::read_text(file()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"payload\": {\n"
            "    \"name\": \"caf\u00e9\",\n"
            "    \"items\": [\n"
            "      {\n"
            "        \"label\": \"x\",\n"
            "        \"at\": 1700000000.0\n"
            "      },\n"
            "      {\n"
            "        \"label\": \"y\",\n"
            "        \"at\": 0.25\n"
            "      }\n"
            "    ],\n"
            "    \"tags\": {},\n"
            "    \"note\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(OnDisk::read_file(folder(), kSettingsKind, kAbsent), sample);
  EXPECT_TRUE(temporaries(folder()).empty());
}

// A save removes what saves of ended processes of this computer left, and
// nothing else: a live save's file, another computer's, other files.
TEST_F(OnDiskTest, ASaveSweepsTheTemporariesOfKilledSaves) {
  const std::string prefix = ".quillmark-tmp-save-";
  // Named by the function the saves use, so its writer is this running process and the sweep has
  // to keep it.
  const std::string live = owned_temp::name(prefix);
  const std::string stale = testing::stale_temp_name(prefix);
  const std::string foreign = testing::foreign_temp_name(prefix);
  fs::create_directory(folder());
  for (const std::string& name : {stale, live, foreign, std::string(".tmpabcDEF")}) {
    // All four files hold the same text, cut off as if a save had been killed midway, so only the
    // name can decide which one is swept.
    testing::write_text(folder() / name, "{\"schema_version\": 1, \"payload\": {\"name\": \"page");
  }
  ASSERT_TRUE(OnDisk::write_file(folder(), kSettingsKind, kOld));
  auto left = temporaries(folder());
  // A folder lists its names in no fixed order, so both lists are sorted before they are compared.
  std::ranges::sort(left);
  std::vector<std::string> expected = {live, foreign, ".tmpabcDEF"};
  std::ranges::sort(expected);
  EXPECT_EQ(left, expected);
}

// Three paths lead to one result: ENOENT from opening the folder, ENOENT from opening the file,
// and an empty text that read_text answers before any parsing.
TEST_F(OnDiskTest, AMissingOrEmptyFileIsTheAbsentValue) {
  EXPECT_EQ(OnDisk::read_file(folder(), kSettingsKind, kAbsent), kAbsent) << "no folder";
  fs::create_directory(folder());
  EXPECT_EQ(OnDisk::read_file(folder(), kSettingsKind, kAbsent), kAbsent) << "no file";
  testing::write_text(file(), "");
  EXPECT_EQ(OnDisk::read_file(folder(), kSettingsKind, kAbsent), kAbsent) << "zero bytes";
  EXPECT_FALSE(fs::exists(dir_ / "files" / "sample.json.tmp"));
}

TEST_F(OnDiskTest, EachFamilyNamesItsOwnErrors) {
  fs::create_directory(folder());
  // The first payload, 7, is no Sample either, yet the version error wins, because open_envelope
  // compares versions before the payload's reader runs.
  const struct {
    std::string text;
    std::string settings;
    std::string catalog;
  } cases[] = {
      {R"({"schema_version":2,"payload":7})", "settings schema_version 2 is newer than max known 1",
       "notebook catalog schema_version 2 is newer than max known 1"},
      {R"({"schema_version":0,"payload":{}})",
       "settings malformed: schema_version 0 is not a valid version",
       "notebook catalog malformed: schema_version 0 is not a valid version"},
      {"{\n  \"schema_version\": 1,\n  \"payload\": {\"name\": 5}\n}",
       "settings malformed: payload parse: invalid type: integer `5`, expected a string at line 3 "
       "column 23",
       "notebook catalog malformed: payload parse: invalid type: integer `5`, expected a string at "
       "line 3 column 23"},
      {"{\"schema_version\": 1,",
       "settings malformed: envelope parse: EOF while parsing a value at line 1 column 21",
       "notebook catalog malformed: envelope parse: EOF while parsing a value at line 1 column 21"},
  };
  for (const auto& c : cases) {
    testing::write_text(file(), c.text);
    EXPECT_EQ(outcome(OnDisk::read_file(folder(), kSettingsKind, kAbsent)), c.settings);
    EXPECT_EQ(outcome(OnDisk::read_file(folder(), kCatalogKind, kAbsent)), c.catalog);
  }
  fs::remove(file());
  fs::create_directory(file());
  // A folder can be opened for reading, so the error comes from the type check after fstat, not
  // from the open.
  EXPECT_EQ(outcome(OnDisk::read_file(folder(), kCatalogKind, kAbsent)),
            "notebook catalog io error during read: Is a directory (os error 21)");
  // The temporary file is written without trouble; it is the rename over a folder that fails, and
  // stage_word calls that stage persist.
  EXPECT_EQ(outcome(OnDisk::write_file(folder(), kCatalogKind, kNew)),
            "notebook catalog io error during persist: Is a directory (os error 21)");
}

TEST_F(OnDiskTest, OnlyARegularFileOfBoundedSizeIsRead) {
  fs::create_directory(folder());
  // No writer ever opens this FIFO, so a read without O_NONBLOCK would hang the test here instead
  // of failing.
  ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0);
  EXPECT_EQ(outcome(OnDisk::read_file(folder(), kSettingsKind, kAbsent)),
            "settings io error during read: not a regular file");
  fs::remove(file());

  // A sparse file one byte over the bound: refused before anything is read.
  testing::write_text(file(), "");
  // The bound is 16 << 20, or 16777216 bytes, and the check is strictly greater: 16777217 is the
  // smallest size refused.
  fs::resize_file(file(), kMaxFileBytes + 1);
  EXPECT_EQ(outcome(OnDisk::read_file(folder(), kSettingsKind, kAbsent)),
            "settings io error during read: File too large (os error 27)");
  fs::remove(file());

  ASSERT_TRUE(OnDisk::write_file(folder(), kSettingsKind, kOld));
  fs::permissions(file(), fs::perms::none);
  // A process with root's privileges may open a file whatever its mode, so the read has to run
  // without them for the refusal to appear.
  EXPECT_EQ(testing::run_without_permission_override(
                [&] { return outcome(OnDisk::read_file(folder(), kSettingsKind, kAbsent)); }),
            "settings io error during read: Permission denied (os error 13)");
}

TEST_F(OnDiskTest, LinksAreFollowedOnlyWhereTheKindAllowsThem) {
  const fs::path real = dir_ / "real";
  ASSERT_TRUE(OnDisk::write_file(real, kSettingsKind, kOld));
  fs::create_directory_symlink(real, folder());
  EXPECT_EQ(OnDisk::read_file(folder(), kSettingsKind, kAbsent), kOld);
  // Here the folder is the link. The system reports ENOTDIR for it, and open_folder turns that
  // into ELOOP after lstat finds a link.
  EXPECT_EQ(outcome(OnDisk::read_file(folder(), kInsideNotebook, kAbsent)),
            "settings io error during read: Too many levels of symbolic links (os error 40)");
  // The mkdir finds the link and gives EEXIST, which create_folder lets pass; the open that
  // follows is what refuses it, before any temporary file is made.
  EXPECT_EQ(outcome(OnDisk::write_file(folder(), kInsideNotebook, kNew)),
            "settings io error during create_dir: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(OnDisk::read_file(real, kSettingsKind, kAbsent), kOld) << "nothing written there";

  // Removes the link only; the real folder and its file stay for the second half, where the file
  // is the link.
  fs::remove(folder());
  fs::create_directory(folder());
  fs::create_symlink(real / "sample.json", file());
  EXPECT_EQ(OnDisk::read_file(folder(), kSettingsKind, kAbsent), kOld);
  EXPECT_EQ(outcome(OnDisk::read_file(folder(), kInsideNotebook, kAbsent)),
            "settings io error during read: Too many levels of symbolic links (os error 40)");
  // A save replaces the link itself, never the file it leads to.
  ASSERT_TRUE(OnDisk::write_file(folder(), kInsideNotebook, kNew));
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(OnDisk::read_file(real, kSettingsKind, kAbsent), kOld);
}

TEST_F(OnDiskTest, AFolderInsideANotebookIsMadeButNeverTheNotebookItself) {
  // Two levels are missing. For this kind create_folder makes a single mkdir call, which fails
  // with ENOENT when the parent is not there.
  const fs::path gone = dir_ / "Gone.quillmark" / ".settings";
  EXPECT_EQ(outcome(OnDisk::write_file(gone, kInsideNotebook, kNew)),
            "settings io error during create_dir: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "Gone.quillmark"));

  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(OnDisk::write_file(deep, kSettingsKind, kNew)) << "parents are made elsewhere";
  EXPECT_EQ(OnDisk::read_file(deep, kSettingsKind, kAbsent), kNew);
}

// A file of the application data is its owner's alone, whatever the umask
// and whatever mode it had; one inside a notebook keeps the usual mode.
TEST_F(OnDiskTest, OwnerOnlyFilesAreWritten0600) {
  const auto mode = [](const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777;
  };
  ASSERT_TRUE(OnDisk::write_file(folder(), kSettingsKind, kOld));
  EXPECT_EQ(mode(file()), 0600u);
  // Widens the mode by hand: the next save must end at 0600 again, because it renames a new file
  // into place instead of rewriting this one.
  fs::permissions(file(), fs::perms(0644));
  ASSERT_TRUE(OnDisk::write_file(folder(), kSettingsKind, kNew));
  EXPECT_EQ(mode(file()), 0600u);

  const fs::path notebook = dir_ / "Trip.quillmark";
  fs::create_directories(notebook);
  ASSERT_TRUE(OnDisk::write_file(notebook / ".settings", kInsideNotebook, kNew));
  // The umask can be read only by setting it, so it is put back at once. With a mask of 077, for
  // example, the expected mode is 0644 & ~077 = 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode(notebook / ".settings" / "sample.json"), 0644u & ~mask);
}

// Every stage that fails leaves the previous file whole and no temporary
// file behind.
TEST_F(OnDiskTest, AFailedStageLeavesThePreviousFileAndNoTemporary) {
  // The NaN is written as null, which the record's reader refuses for a number, so write_held
  // stops before the folder is touched.
  const Sample not_a_number{"nan", {{"t", std::numeric_limits<double>::quiet_NaN()}}, {}, {}};
  const struct {
    std::string stage;
    // Each function sets up its own obstacle and removes it before returning, since the loop then
    // reads the file and lists the folder.
    std::function<std::string()> save;  // answers the outcome
  } cases[] = {
      {"serialize: a value JSON cannot carry",
       [&] { return outcome(OnDisk::write_file(folder(), kSettingsKind, not_a_number)); }},
      {"tempfile: a folder that cannot be written",
       [&] {
         // Without write permission the folder still opens, so the save gets past create_dir and
         // fails only when it creates the temporary file.
         fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
         const std::string got = testing::run_without_permission_override(
             [&] { return outcome(OnDisk::write_file(folder(), kSettingsKind, kNew)); });
         fs::permissions(folder(), fs::perms::owner_all);
         return got;
       }},
      {"write_tmp: a file size limit",
       [&] {
         rlimit old{};
         ::getrlimit(RLIMIT_FSIZE, &old);
         // Only the soft limit drops to 16 bytes, less than any envelope needs; the hard limit is
         // kept so that the old soft limit can be restored.
         const rlimit tiny{16, old.rlim_max};
         // By default this signal ends the process when a write passes the limit. It is ignored
         // before the limit is set, so the write fails with EFBIG instead, and its handling is
         // restored only after the limit is lifted.
         const auto previous = ::signal(SIGXFSZ, SIG_IGN);
         ::setrlimit(RLIMIT_FSIZE, &tiny);
         const std::string got = outcome(OnDisk::write_file(folder(), kSettingsKind, kNew));
         ::setrlimit(RLIMIT_FSIZE, &old);
         ::signal(SIGXFSZ, previous);
         return got;
       }},
      {"persist: a folder in the file's place",
       [&] {
         const fs::path aside = dir_ / "aside";
         // Moved out of the folder rather than deleted, so the very same file can be put back and
         // compared with its earlier bytes.
         fs::rename(file(), aside);
         fs::create_directory(file());
         const std::string got = outcome(OnDisk::write_file(folder(), kSettingsKind, kNew));
         fs::remove(file());
         fs::rename(aside, file());
         return got;
       }},
  };
  // Matched to the cases by index, so a case added or moved there needs the same change here.
  const std::string expected[] = {
      "settings io error during serialize: the record does not read back as written",
      "settings io error during tempfile: Permission denied (os error 13)",
      "settings io error during write_tmp: File too large (os error 27)",
      "settings io error during persist: Is a directory (os error 21)",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(OnDisk::write_file(folder(), kSettingsKind, kOld));
    const std::string before = testing::read_text(file());
    EXPECT_EQ(cases[i].save(), expected[i]) << cases[i].stage;
    EXPECT_EQ(testing::read_text(file()), before) << cases[i].stage;
    EXPECT_TRUE(temporaries(folder()).empty()) << cases[i].stage;
  }
}

TEST_F(OnDiskTest, UpdateSavesOnlyAChangeAndNothingAfterAFailedLoad) {
  // Makes a change that answers true only when the name differs, so asking for the name already
  // held counts as no change.
  auto rename_to = [](std::string name) {
    return [name](Sample& s) {
      if (s.name == name) return false;
      s.name = name;
      return true;
    };
  };
  // With no file the record starts as a copy of kAbsent, already named "absent", so the change
  // answers false and the save that would have made the folder never runs.
  EXPECT_EQ(OnDisk::update_file(folder(), kSettingsKind, kAbsent, rename_to("absent")), false);
  EXPECT_FALSE(fs::exists(folder())) << "an update that changed nothing writes nothing";
  EXPECT_EQ(OnDisk::update_file(folder(), kSettingsKind, kAbsent, rename_to("first")), true);
  EXPECT_EQ(OnDisk::read_file(folder(), kSettingsKind, kAbsent)->name, "first");

  testing::write_text(file(), R"({"schema_version":9,"payload":null})");
  bool called = false;
  // This change would always ask for a save, so the untouched file below shows that the failed
  // load ended the update first.
  const auto failed = OnDisk::update_file(folder(), kSettingsKind, kAbsent, [&](Sample&) {
    called = true;
    return true;
  });
  EXPECT_EQ(outcome(failed), "settings schema_version 9 is newer than max known 1");
  EXPECT_FALSE(called);
  EXPECT_EQ(testing::read_text(file()), R"({"schema_version":9,"payload":null})");
}

}  // namespace
}  // namespace qm
