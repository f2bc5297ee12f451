// The notebook session on real bundles in temporary folders: the open's steps
// and events in their order, what each failure leaves open and registered,
// the seeded root's name, the shutdown record and the registered-root check.
#include "api-host/notebook_state_session.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "svc-file/bundle.h"
#include "svc-file/nodes.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm::notebook_state {
namespace {

namespace fs = std::filesystem;

// The session's audit events in order, each as "op fields".
std::vector<std::string> lifecycle_events(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  // Lock events such as notebook_lock_released do not show up in this list, so a test about their
  // order has to read the raw captured lines.
  for (const std::string& line : capture.lines_with(" quillmark.bundle_lifecycle")) {
    out.push_back(testing::audit_event(line));
  }
  return out;
}

// The failure's message, or "(opened)".
std::string failure(const std::expected<OpenNotebookDto, std::string>& result) {
  // The success text equals no expected message, so an open that should have failed shows up as a
  // plain text mismatch and error() is not read on a success.
  return result ? "(opened)" : result.error();
}

// Keeps the reply's order, so comparing the result checks the sort order as well as the names.
std::vector<std::string> root_names(const OpenNotebookDto& dto) {
  std::vector<std::string> out;
  for (const NodeRow& row : dto.root_nodes) out.push_back(row.name);
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  // Only the temporary folder is made canonical, so the named entry need not exist yet. Tests
  // compare the result with registered and opened roots, which are canonical, and a symbolic link
  // in the temporary path would otherwise break those comparisons.
  fs::path folder(const std::string& name) const { return fs::canonical(dir_.path()) / name; }

  // Passes the path's text on unchecked, so relative paths and ".." segments reach the command's
  // own path rules. The empty AppDataFolder keeps the catalog refresh out of these tests.
  std::expected<OpenNotebookDto, std::string> open(const fs::path& path, bool create) {
    const OpenNotebookRequest req{path.string()};
    return create ? open_or_create_notebook(handle_, registry_, req, AppDataFolder{})
                  : open_notebook(handle_, registry_, req, AppDataFolder{});
  }

  // The root of the notebook in the slot, or an empty path.
  fs::path open_root() {
    // The guard lives until the return, so the check for a value and the copy of the root happen
    // under one lock.
    auto active = handle_.active.lock();
    return active->has_value() ? (*active)->root() : fs::path();
  }

  // A bundle made by the bundle store alone, closed again: no root node yet.
  fs::path bare_bundle(const std::string& name, std::optional<int> user_version = std::nullopt) {
    const fs::path path = folder(name);
    fs::create_directory(path);
    // The created bundle is a temporary that ends with this statement. That closes it and frees
    // its lock, so the version can be changed below and the caller can open the folder.
    EXPECT_TRUE(NotebookBundle::create(path).has_value());
    if (user_version) testing::set_user_version(path / "notebook.db", *user_version);
    return path;
  }

  // Members are destroyed in reverse order: the handle closes a notebook left open while the log
  // capture and the folder still exist. Keep the folder first.
  testing::TempDir dir_;
  testing::LogCapture capture_;
  NotebookHandle handle_;
  ValidatedBundleRegistry registry_;
};

TEST_F(SessionTest, CreatingANewFolderSeedsARootNamedAfterIt) {
  const auto reply = open(folder("Trip.quillmark"), true);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->root_nodes.size(), 1u);
  const NodeRow& root = reply->root_nodes[0];
  EXPECT_EQ(root.name, "Trip");
  EXPECT_EQ(root.kind, NodeKind::notebook);
  EXPECT_EQ(root.parent_id, std::nullopt);
  // The whole list is compared, so an additional event or a changed order fails here too.
  EXPECT_EQ(lifecycle_events(capture_),
            (std::vector<std::string>{"notebook_open_intent create_if_absent=true had_active=false",
                                      "notebook_opened created=true seeded=true"}));
  EXPECT_TRUE(is_notebook_open(handle_));
  EXPECT_EQ(open_root(), folder("Trip.quillmark"));
  EXPECT_TRUE(registry_.contains(folder("Trip.quillmark")));

  // The reply's JSON form: one key, the node record's eleven fields in order.
  const std::string json = records::to_text(*reply);
  // rfind from position 0 can only match at the start, which makes this a prefix check. It stops
  // before the value of created_at, which differs between runs; the id and position are taken from
  // the reply for the same reason.
  EXPECT_EQ(json.rfind("{\"root_nodes\":[{\"id\":\"" + root.id +
                           "\",\"kind\":\"notebook\",\"parent_id\":null,\"name\":\"Trip\","
                           "\"position\":\"" +
                           root.position +
                           "\",\"child_count\":0,\"is_template\":false,"
                           "\"is_archived\":false,\"settings\":null,\"created_at\":",
                       0),
            0u)
      << json;

  // Reopening the open notebook closes it first, then opens it again.
  capture_.clear();
  const auto again = open(folder("Trip.quillmark"), false);
  ASSERT_TRUE(again) << again.error();
  // The rows compare equal including the id, so the root is the stored one and not a newly seeded
  // copy.
  EXPECT_EQ(again->root_nodes, reply->root_nodes);
  EXPECT_EQ(lifecycle_events(capture_),
            (std::vector<std::string>{"notebook_open_intent create_if_absent=false had_active=true",
                                      "notebook_opened created=false seeded=false"}));
}

TEST_F(SessionTest, SeededNamesComeFromTheFolderName) {
  struct Case {
    const char* folder;
    const char* root;
  } cases[] = {
      {"Trip.Quillmark", "Trip"},
      {".quillmark", "Untitled Notebook"},
      {" Spaced .QUILLMARK", " Spaced "},
  };
  // No shutdown is needed between the cases, because each open closes the notebook of the case
  // before.
  for (const auto& c : cases) {
    const auto reply = open(folder(c.folder), true);
    ASSERT_TRUE(reply) << c.folder << ": " << reply.error();
    EXPECT_EQ(root_names(*reply), std::vector<std::string>{c.root}) << c.folder;
  }
  // The path "/" has no last component, so the name falls back to the default.
  EXPECT_EQ(seeded_root_name("/"), "Untitled Notebook");
  // The byte FF is not valid UTF-8. It is replaced by U+FFFD, which is the three bytes EF BF BD,
  // so the name stays valid text.
  EXPECT_EQ(seeded_root_name("/n/a\xFF.quillmark"), "a\xEF\xBF\xBD");
}

TEST_F(SessionTest, ANotebookWithRootsIsNotSeededAndListsThemInOrder) {
  const fs::path path = bare_bundle("Two.quillmark");
  {
    // The bundle belongs to this inner block, so its lock is free again before the session opens
    // the same folder below.
    auto bundle = NotebookBundle::open(path);
    ASSERT_TRUE(bundle);
    for (const char* name : {"First", "Second"}) {
      // Without a parent the node is a root. Two of them are stored, so the open has nothing to
      // seed.
      ASSERT_TRUE(
          nodes::insert_node(*bundle->connection(), {std::nullopt, NodeKind::notebook, name, {}}));
    }
  }
  capture_.clear();
  const auto reply = open(path, false);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(root_names(*reply), (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(lifecycle_events(capture_).back(), "notebook_opened created=false seeded=false");
}

// The failures that change nothing: the previous notebook stays open and
// registered.
TEST_F(SessionTest, PreChecksFailBeforeAnythingChanges) {
  // Gives every case an open notebook that it could lose; this is why the expected intent events
  // say had_active=true.
  ASSERT_TRUE(open(folder("Kept.quillmark"), true));
  fs::create_directory(folder("Empty.quillmark"));
  fs::create_directory(folder("Busy.quillmark"));
  testing::write_text(folder("Busy.quillmark") / "unrelated.txt", "x");
  // An empty event list means the path rules refused the text before the open began, so not even
  // the intent is recorded. The path operator does not fold "..", so that segment arrives as
  // written.
  struct Case {
    fs::path path;
    bool create;
    std::string message;
    std::vector<std::string> events;
  } cases[] = {
      {folder("Empty.quillmark"),
       false,
       "notebook_not_found",
       {"notebook_open_intent create_if_absent=false had_active=true",
        "notebook_open_failed step=not_found handle_cleared=false"}},
      {folder("Missing.quillmark"),
       false,
       "notebook_not_found",
       {"notebook_open_intent create_if_absent=false had_active=true",
        "notebook_open_failed step=not_found handle_cleared=false"}},
      {folder("Busy.quillmark"),
       true,
       "refusing to initialize a notebook in a non-empty, non-Quillmark directory",
       {"notebook_open_intent create_if_absent=true had_active=true",
        "notebook_open_failed step=create_guard handle_cleared=false"}},
      {"Relative.quillmark", true, "bundle_root rejected: relative_path", {}},
      {folder("a") / ".." / "b.quillmark", true, "bundle_root rejected: dot_dot_segment", {}},
  };
  for (const auto& c : cases) {
    capture_.clear();
    EXPECT_EQ(failure(open(c.path, c.create)), c.message) << c.path;
    EXPECT_EQ(lifecycle_events(capture_), c.events) << c.path;
    EXPECT_EQ(open_root(), folder("Kept.quillmark")) << c.path;
    EXPECT_TRUE(registry_.contains(folder("Kept.quillmark")));
  }
  // A refused open must also leave the disk alone: no format file in the foreign folder, and no
  // folder made for the missing path.
  EXPECT_FALSE(fs::exists(folder("Busy.quillmark") / "format.json"));
  EXPECT_FALSE(fs::exists(folder("Missing.quillmark")));
}

// Runs `work` on a thread of its own that cannot read past file permissions,
// even when the tests run as the superuser: capabilities belong to a thread,
// so dropping them there leaves the rest of the process as it was.
template <class Work>
void without_permission_override(Work work) {
  // The join comes before the return, so `work` and what it refers to outlive the thread.
  std::thread([&work] {
    // Process id 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface passes capabilities as two 32-bit halves, so the kernel fills two
    // elements and a single struct would be overrun.
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, caps) == 0) {
      // Both capability numbers are below 32, so their bits are in the first half. Clearing the
      // effective set is enough, since that is the one permission checks use.
      caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      ::syscall(SYS_capset, &header, caps);
    }
    work();
  }).join();
}

TEST_F(SessionTest, AFolderThatCannotBeListedIsNotTakenOver) {
  const fs::path path = folder("Locked.quillmark");
  fs::create_directory(path);
  // Write and search permission without read: files could be created inside, but the folder cannot
  // be listed, so the open cannot tell whether it is empty.
  fs::permissions(path, fs::perms::owner_write | fs::perms::owner_exec);
  without_permission_override([&] {
    std::error_code listed;
    // Confirms the setup first. If the capabilities could not be dropped, listing succeeds and the
    // expectation below would prove nothing.
    fs::directory_iterator probe(path, listed);
    if (!listed) {
      ADD_FAILURE() << "the folder can still be listed; the test shows nothing";
      return;
    }
    EXPECT_EQ(failure(open(path, true)),
              "refusing to initialize a notebook in a non-empty, non-Quillmark directory");
  });
  // Read permission is needed again before anything lists the folder, such as a recursive delete.
  fs::permissions(path, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(path / "format.json"));
  EXPECT_EQ(
      lifecycle_events(capture_),
      (std::vector<std::string>{"notebook_open_intent create_if_absent=true had_active=false",
                                "notebook_open_failed step=create_guard handle_cleared=false"}));
}

// The failures after the previous notebook was closed: nothing stays open,
// the registry keeps the root of the last successful open.
TEST_F(SessionTest, LaterFailuresLeaveNoNotebookOpen) {
  fs::create_directory(folder("Notes"));
  // The format file gets this folder past the not-found check, so the open goes on to the bundle
  // store, which refuses the folder's ending.
  testing::write_text(folder("Notes") / "format.json", "{}");
  testing::write_text(folder("File.quillmark"), "not a folder");
  // Version 19 makes the bundle open read-only, and it has no root node. The open itself therefore
  // works and the failure comes only when the root is to be seeded.
  const fs::path read_only = bare_bundle("Future.quillmark", 19);
  struct Case {
    fs::path path;
    bool create;
    std::string message;
    std::string failure_event;
  } cases[] = {
      {folder("no-parent") / "Trip.quillmark", true,
       "notebook io error during create_dir: No such file or directory (os error 2)",
       "notebook_open_failed step=create_or_open handle_cleared=true"},
      {folder("Notes"), false, "notebook bundle path rejected: extension",
       "notebook_open_failed step=create_or_open handle_cleared=true"},
      {folder("File.quillmark"), true, "notebook bundle path rejected: not_a_bundle",
       "notebook_open_failed step=create_or_open handle_cleared=true"},
      {read_only, false, "notebook bundle is open in read-only mode (forward-compat drift)",
       "notebook_open_failed step=seed_insert handle_cleared=true"},
  };
  for (const auto& c : cases) {
    // The case before left the slot empty, so each case first opens this notebook again. That this
    // works also shows that the failed open released its lock.
    ASSERT_TRUE(open(folder("Before.quillmark"), true));
    capture_.clear();
    EXPECT_EQ(failure(open(c.path, c.create)), c.message) << c.path;
    const auto events = lifecycle_events(capture_);
    ASSERT_FALSE(events.empty());
    // Only the start is compared, because create_if_absent differs between the cases.
    EXPECT_EQ(events.front().rfind("notebook_open_intent ", 0), 0u);
    EXPECT_EQ(events.back(), c.failure_event) << c.path;
    EXPECT_FALSE(handle_.has_active()) << c.path;
    EXPECT_FALSE(is_notebook_open(handle_));
    // Registration happens only on success, so the settings commands keep their root although no
    // notebook is open.
    EXPECT_TRUE(registry_.contains(folder("Before.quillmark"))) << c.path;
    if (c.failure_event.find("seed_insert") != std::string::npos) {
      // The new bundle is closed (its lock released) before the failure is reported.
      const auto lines = capture_.lines();
      const auto position = [&](std::string_view needle) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(needle) != l.npos; }) -
               lines.begin();
      };
      EXPECT_LT(position("notebook_lock_released"), position("notebook_open_failed"));
    }
  }
  // Creating a bundle makes one folder level and no missing parents.
  EXPECT_FALSE(fs::exists(folder("no-parent")));
  // The failed seed closed the read-only bundle: it opens again at once.
  EXPECT_TRUE(NotebookBundle::open(read_only).has_value());
}

TEST_F(SessionTest, ACreateInAnEmptyFolderOrAnExistingBundleNeedsNoSeedTwice) {
  fs::create_directory(folder("Empty.quillmark"));
  const auto created = open(folder("Empty.quillmark"), true);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(root_names(*created), std::vector<std::string>{"Empty"});
  capture_.clear();
  // With create allowed, an existing bundle is opened and not created anew, hence created=false
  // below.
  const auto reopened = open(folder("Empty.quillmark"), true);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->root_nodes, created->root_nodes);
  EXPECT_EQ(lifecycle_events(capture_).back(), "notebook_opened created=false seeded=false");
}

TEST_F(SessionTest, ShutdownRecordsClosesAndAnswersWhetherOneWasOpen) {
  QuitWatchdog watchdog;
  // An arbitrary value other than zero, so a reset or an increment by the shutdown would be
  // noticed at the end.
  watchdog.token = 7;
  // The three values are flush_ok, failed_stores and timed_out. With an empty slot the answer is
  // false; the event of this call is dropped by the clear below.
  EXPECT_FALSE(record_shutdown(handle_, watchdog, {true, 0, false}, UnusedShellArg{}));
  ASSERT_TRUE(open(folder("Trip.quillmark"), true));
  capture_.clear();
  EXPECT_TRUE(record_shutdown(handle_, watchdog, {false, 2, true}, UnusedShellArg{}));
  EXPECT_FALSE(record_shutdown(handle_, watchdog, {true, 0, false}, UnusedShellArg{}));
  EXPECT_EQ(lifecycle_events(capture_),
            (std::vector<std::string>{
                "app_shutdown flush_ok=false failed_stores=2 timed_out=true had_active=true",
                "app_shutdown flush_ok=true failed_stores=0 timed_out=false had_active=false"}));
  EXPECT_EQ(watchdog.token, 7u);
  EXPECT_FALSE(is_notebook_open(handle_));
  // The registry outlives the shutdown; the bundle lock does not.
  EXPECT_TRUE(registry_.contains(folder("Trip.quillmark")));
  // Opening succeeds only if the shutdown has released the bundle's lock.
  EXPECT_TRUE(NotebookBundle::open(folder("Trip.quillmark")).has_value());
}

TEST_F(SessionTest, OnlyTheRootOpenedLastIsRegistered) {
  ASSERT_TRUE(open(folder("A.quillmark"), true));
  ASSERT_TRUE(open(folder("B.quillmark"), true));
  fs::create_directory_symlink(folder("B.quillmark"), folder("link-to-b"));
  // A failed open does not touch the registry.
  ASSERT_FALSE(open(folder("Notes"), true));
  // The slot is empty from here on while the root checks below still succeed, so they depend on
  // the registry and not on an open notebook.
  ASSERT_FALSE(handle_.has_active());
  capture_.clear();
  const std::string b = folder("B.quillmark").string();
  EXPECT_EQ(require_registered_bundle(registry_, "bundle_settings", b), folder("B.quillmark"));
  // The doubled slash and, below, the symbolic link disappear when the path is made canonical. The
  // registry compares exact paths, so this step has to come before the lookup.
  EXPECT_EQ(require_registered_bundle(registry_, "bundle_settings",
                                      fs::path(b).parent_path().string() + "//B.quillmark"),
            folder("B.quillmark"));
  EXPECT_EQ(require_registered_bundle(registry_, "bundle_settings", folder("link-to-b").string()),
            folder("B.quillmark"));
  // An accepted root leaves no audit event; only refusals do.
  EXPECT_TRUE(lifecycle_events(capture_).empty());

  // A valid path that is not the registered one gets a message of its own, while the other two
  // carry the rejection word. A.quillmark falls in the first group because opening B replaced it.
  struct Case {
    std::string root;
    std::string message;
    std::string reason;
  } cases[] = {
      {folder("A.quillmark").string(), "bundle not opened", "not_registered"},
      {folder("gone").string(), "bundle_root rejected: canonicalize_failed", "canonicalize_failed"},
      {"B.quillmark", "bundle_root rejected: relative_path", "relative_path"},
  };
  for (const auto& c : cases) {
    capture_.clear();
    EXPECT_EQ(require_registered_bundle(registry_, "bundle_settings", c.root),
              std::unexpected(c.message));
    EXPECT_EQ(lifecycle_events(capture_),
              std::vector<std::string>{"bundle_root_not_registered scope=bundle_settings reason=" +
                                       c.reason});
  }
}

// What the open found stays with the registered root after the notebook is
// closed, and another open of it finds afresh.
TEST_F(SessionTest, TheRegistryKeepsWhetherTheOpenFoundTheNotebookReadOnly) {
  const fs::path trip = folder("Trip.quillmark");
  QuitWatchdog watchdog;
  // Three answers are told apart: nothing when the root is not registered, otherwise whether its
  // last open was read-only.
  auto opened_read_only = [&]() -> std::optional<bool> {
    const auto found = find_registered_bundle(registry_, "bundle_settings", trip.string());
    if (!found) return std::nullopt;
    EXPECT_EQ(found->root, trip);
    return found->opened.read_only;
  };
  ASSERT_TRUE(open(trip, true));
  EXPECT_EQ(opened_read_only(), false);
  EXPECT_TRUE(record_shutdown(handle_, watchdog, {true, 0, false}, UnusedShellArg{}));
  testing::set_user_version(trip / "notebook.db", 19);
  // A read-only notebook opens here because its root was seeded earlier and nothing has to be
  // written.
  ASSERT_TRUE(open(trip, false));
  EXPECT_EQ(opened_read_only(), true);
  EXPECT_TRUE(record_shutdown(handle_, watchdog, {true, 0, false}, UnusedShellArg{}));
  EXPECT_EQ(opened_read_only(), true);
  ASSERT_TRUE(open(folder("Other.quillmark"), true));
  // Opening another notebook replaces the root together with what was found for it.
  EXPECT_EQ(opened_read_only(), std::nullopt);
}

TEST_F(SessionTest, ASecondHolderOfTheBundleLockIsRefused) {
  const fs::path path = bare_bundle("Held.quillmark");
  // Held until the test ends. The lock also refuses a second holder inside the same process,
  // although the message speaks of another one.
  auto other = NotebookBundle::open(path);
  ASSERT_TRUE(other);
  capture_.clear();
  EXPECT_EQ(failure(open(path, false)), "notebook bundle is locked by another process");
  // handle_cleared=true appears although no notebook was open before: it tells that the failure
  // came after the closing step, not that something was closed.
  EXPECT_EQ(lifecycle_events(capture_).back(),
            "notebook_open_failed step=create_or_open handle_cleared=true");
}

// Opens running at once are serialised: whichever finishes last is both the
// open notebook and the registered root.
TEST_F(SessionTest, OverlappingOpensLeaveTheRegisteredRootOpen) {
  const fs::path a = folder("A.quillmark");
  const fs::path b = folder("B.quillmark");
  // The interleaving differs from run to run, so several rounds raise the chance of a real
  // overlap. Without the serial lock one open could fill the slot last and the other the registry
  // last, leaving two different roots.
  for (int round = 0; round < 8; ++round) {
    std::thread first([&] { (void)open(a, true); });
    std::thread second([&] { (void)open(b, true); });
    first.join();
    second.join();
    const fs::path root = open_root();
    // An empty slot gives an empty path, which fails here too.
    ASSERT_TRUE(root == a || root == b) << root;
    EXPECT_TRUE(registry_.contains(root)) << "round " << round;
  }
}

}  // namespace
}  // namespace qm::notebook_state
