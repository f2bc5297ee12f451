// The catalog refresh on real notebooks in temporary folders (trees and
// canvases made through the stores, the catalog file in a temporary
// application data folder), the entry's limits on built page lists, the
// merge and eviction on prepared catalogs, and the audit events.
#include "api-host/catalog_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_data.h"
#include "svc-file/bundle.h"
#include "svc-file/instances.h"
#include "svc-file/nodes.h"
#include "testing/notebook/instances.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm::catalog_dispatch {
namespace {

namespace fs = std::filesystem;
using notebook_catalog::CatalogCanvas;
using notebook_catalog::CatalogNotebookEntry;
using notebook_catalog::CatalogPage;
using notebook_catalog::NotebookCatalog;

// "op fields" of the lifecycle events, both targets.
std::vector<std::string> lifecycle_events(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines_with(" quillmark.bundle_lifecycle")) {
    out.push_back(testing::audit_event(line));
  }
  return out;
}

// Counts units, not bytes: 512 repeats of the three-byte euro sign give a string of 1536 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A canvas id of the same length as a stored one.
std::string canvas_id(std::size_t n) {
  // Pads with zeros to 36 characters, so 999 becomes 33 zeros and "999". The fixed length makes a
  // page's serialized size depend on how many canvases it has and not on their numbers, which the
  // budget test needs.
  std::string digits = std::to_string(n);
  return std::string(36 - digits.size(), '0') + digits;
}

// Canvas ids count up from 0, so after a cut to 1000 the last one left is canvas_id(999).
CatalogPage page_with(std::string id, std::size_t canvases, std::string name = "Page") {
  CatalogPage page{std::move(id), std::move(name), false, {}};
  for (std::size_t i = 0; i < canvases; ++i) page.canvases.push_back({canvas_id(i), "picture"});
  return page;
}

// The size that a page takes out of kPageBudgetBytes: its compact text and two bytes more. It has
// to agree to the byte with what build_entry charges, because the budget test builds a page that
// fills the remainder exactly and expects it to stay.
std::size_t cost_of(const CatalogPage& page) {
  std::string text;
  CatalogPage::serialize(page, text);
  return text.size() + 2;
}

EntrySource source_with(std::vector<CatalogPage> pages, std::string title = "Trip") {
  return {"nb-1", "/home/u/Trip.quillmark", std::move(title), false, std::move(pages)};
}

// --- building the entry ---------------------------------------------------

TEST(BuildEntryTest, TextsAreCutAfterTheir512thCharacter) {
  // A cut at 512 bytes would leave 170 whole characters and part of another, so comparing with 512
  // repeats tells a cut by characters from a cut by bytes.
  const std::string euro = "\xE2\x82\xAC";  // three bytes, one character
  const struct {
    std::size_t chars;
    bool truncated;
  } cases[] = {{512, false}, {513, true}};
  for (const auto& c : cases) {
    const std::string text = repeat(euro, c.chars);
    // The title is tested without pages and the page name under the short default title, so a set
    // `truncated` can come from just the text being tested.
    const CatalogNotebookEntry title_cut = build_entry(source_with({}, text), 7);
    EXPECT_EQ(title_cut.title, repeat(euro, 512)) << c.chars;
    EXPECT_EQ(title_cut.truncated, c.truncated) << c.chars;
    const CatalogNotebookEntry name_cut = build_entry(source_with({page_with("p", 0, text)}), 7);
    EXPECT_EQ(name_cut.pages.at(0).name, repeat(euro, 512)) << c.chars;
    EXPECT_EQ(name_cut.truncated, c.truncated) << c.chars;
  }
}

TEST(BuildEntryTest, PagesAndCanvasesAreCutToTheirCounts) {
  std::vector<CatalogPage> pages;
  // One page over the limit, p0 to p5000. The cut takes p5000 and leaves p4999 last. The pages
  // have no canvases, so that the page count is reached before the byte budget.
  for (std::size_t i = 0; i < 5001; ++i) pages.push_back(page_with("p" + std::to_string(i), 0));
  CatalogNotebookEntry entry = build_entry(source_with(pages), 7);
  EXPECT_EQ(entry.pages.size(), 5000u);
  EXPECT_EQ(entry.pages.back().id, "p4999");
  EXPECT_TRUE(entry.truncated);
  // Without p5000 the list is exactly at the limit, which must not count as a cut.
  pages.pop_back();
  EXPECT_FALSE(build_entry(source_with(pages), 7).truncated) << "5000 pages all stay";

  entry = build_entry(source_with({page_with("p", 1001)}), 7);
  ASSERT_EQ(entry.pages.at(0).canvases.size(), 1000u);
  EXPECT_EQ(entry.pages[0].canvases.back().id, canvas_id(999)) << "the first 1000 in order";
  EXPECT_TRUE(entry.truncated);
  EXPECT_FALSE(build_entry(source_with({page_with("p", 1000)}), 7).truncated);
}

TEST(BuildEntryTest, ThePageBudgetDropsEveryPageFromTheFirstThatDoesNotFit) {
  // Full pages up to just under the budget, then one that would need the
  // rest exactly: it fits, and nothing is cut.
  std::vector<CatalogPage> pages;
  // Bytes taken so far, counted with cost_of; always below kPageBudgetBytes when the loop ends.
  std::size_t used = 0;
  for (;;) {
    // 1000 canvases is the most a page may hold uncut, so these pages use up the budget quickly
    // without setting `truncated` through the canvas limit.
    CatalogPage next = page_with("full" + std::to_string(pages.size()), 1000);
    // Stops on equality too, so that at least one byte is left over for the last page.
    if (used + cost_of(next) >= kPageBudgetBytes) break;
    used += cost_of(next);
    pages.push_back(std::move(next));
  }
  // The last page: as many canvases as fit, then a name (under 512
  // characters) that takes the rest.
  const std::size_t left = kPageBudgetBytes - used;
  // Ends as the largest number of canvases that fits beside an empty name. What then remains is
  // less than the cost of one more canvas.
  std::size_t canvases = 0;
  while (cost_of(page_with("last", canvases + 1, "")) <= left) ++canvases;
  // If not even the empty page fitted, `left - bare` would wrap around to a huge unsigned number,
  // and the assertion below would stop the test before a string of that length is made.
  const std::size_t bare = cost_of(page_with("last", canvases, ""));
  ASSERT_LT(left - bare, kMaxTextChars);
  // Each 'n' adds one byte to the serialized page, so a name of `left - bare` characters brings
  // the cost to exactly `left`. The name must stay under the 512-character limit, or the title and
  // name cut would set `truncated` instead of the budget.
  pages.push_back(page_with("last", canvases, std::string(left - bare, 'n')));
  ASSERT_EQ(cost_of(pages.back()), left);

  CatalogNotebookEntry entry = build_entry(source_with(pages, "T"), 7);
  EXPECT_EQ(entry.pages.size(), pages.size());
  EXPECT_FALSE(entry.truncated);

  // One byte more, and that page and every later one go, small ones too.
  pages.back().name += 'n';
  // The number of pages before the one that has just become a byte too large.
  const std::size_t kept = pages.size() - 1;
  // This page would fit in the room that the oversized one leaves. Its absence from the entry
  // shows that the cut keeps an unbroken run from the start and does not skip ahead to smaller
  // pages.
  pages.push_back(page_with("small", 0));
  entry = build_entry(source_with(pages, "T"), 7);
  EXPECT_EQ(entry.pages.size(), kept);
  EXPECT_TRUE(entry.truncated);
}

TEST(BuildEntryTest, TheEntryCarriesTheSourceAndTheTime) {
  EntrySource source = source_with({page_with("p", 2)});
  source.is_archived = true;
  source.pages[0].archived_ancestor = true;
  // `build_entry` takes its source by value, so `source` is copied here and its pages can still be
  // compared below.
  const CatalogNotebookEntry entry = build_entry(source, 1234);
  // In the entry the time is followed by `truncated` and then `is_archived`, so `false, true`
  // means uncut and archived. EntrySource has neither the time nor `truncated`, and its flag comes
  // right after the title.
  EXPECT_EQ(entry, (CatalogNotebookEntry{"nb-1", "/home/u/Trip.quillmark", "Trip", 1234, false,
                                         true, source.pages}));
}

// --- the merge ------------------------------------------------------------

class UpsertTest : public ::testing::Test {
 protected:
  fs::path file() const { return app_files_folder(app_.path()) / "notebook-catalog.json"; }
  // Reads the raw bytes instead of loading the catalog, so that a malformed file can be compared
  // too.
  std::string file_bytes() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Throws on a load error, which ends the test as a failure, so callers can use the result
  // without a check.
  NotebookCatalog stored() const {
    auto loaded = NotebookCatalog::load(app_.path());
    if (!loaded) throw std::runtime_error(loaded.error().display());
    return *loaded;
  }
  // Keeps the stored order, duplicates included, since the merge tests are about positions.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const CatalogNotebookEntry& e : stored().entries) out.push_back(e.notebook_id);
    return out;
  }
  // Goes straight to upsert_entry with an entry that has no pages. Its size is therefore set
  // almost wholly by the path, which the eviction test uses to fill the catalog.
  std::expected<void, std::string> upsert(std::string id, std::int64_t at, bool too_deep = false,
                                          std::string path = "/n") {
    return upsert_entry(app_.path(), {std::move(id), std::move(path), "T", false, {}}, too_deep,
                        at);
  }

  testing::TempDir app_;
  // Collects over the whole test, so a later check of the events also sees those of earlier
  // refreshes.
  testing::LogCapture capture_;
};

TEST_F(UpsertTest, IdsAndPathsOutOfBoundsAreRefusedBeforeTheFileIsRead) {
  // A malformed file would fail any refresh that read it.
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << "{";
  // The fourth case breaks both bounds and must report the id, which fixes the order of the
  // checks. The last sits exactly on both bounds, passes them and fails on the file's content,
  // which shows that the file is read after the checks.
  const struct {
    std::string id;
    std::size_t path_bytes;
    std::string error;
  } cases[] = {
      {"", 5, "rejected catalog entry: notebook_id length 0 out of bounds (1..=64)"},
      {std::string(65, 'i'), 5,
       "rejected catalog entry: notebook_id length 65 out of bounds (1..=64)"},
      {"nb", 4097, "rejected catalog entry: path length 4097 exceeds 4096"},
      {"", 4097, "rejected catalog entry: notebook_id length 0 out of bounds (1..=64)"},
      {std::string(64, 'i'), 4096,
       "notebook catalog malformed: envelope parse: EOF while parsing an object at line 1 column "
       "1"},
  };
  for (const auto& c : cases) {
    // The slash counts as one byte, so the path has exactly `path_bytes` bytes; 4096 is accepted
    // and 4097 refused.
    EXPECT_EQ(upsert(c.id, 5, false, "/" + std::string(c.path_bytes - 1, 'p')).error(), c.error)
        << c.id.size() << " " << c.path_bytes;
  }
  EXPECT_EQ(file_bytes(), "{");
  EXPECT_EQ(lifecycle_events(capture_), std::vector<std::string>{}) << "no event on a failure";
}

TEST_F(UpsertTest, ARefreshedNotebookMovesToTheEndInPlaceOfItsEntries) {
  NotebookCatalog prepared;
  // "a" is there twice, to show that a refresh removes both old entries and not just the first it
  // finds.
  for (const char* id : {"a", "b", "a", "c"})
    prepared.entries.push_back({id, "/old", "T", 1, false, false, {}});
  ASSERT_TRUE(NotebookCatalog::save(app_.path(), prepared));
  ASSERT_TRUE(upsert("a", 50, false, "/new"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(stored().entries.back(),
            (CatalogNotebookEntry{"a", "/new", "T", 50, false, false, {}}));
  // An id that is not stored yet is appended and removes nothing, so the count rises from 3 to 4.
  ASSERT_TRUE(upsert("d", 60, true));
  EXPECT_TRUE(stored().entries.back().truncated) << "a walk cut short by depth truncates";
  EXPECT_EQ(lifecycle_events(capture_),
            (std::vector<std::string>{"notebook_catalog.refreshed entries=3",
                                      "notebook_catalog.truncated",
                                      "notebook_catalog.refreshed entries=4"}));
}

// The catalog left by evicting the oldest other entries one at a time, each
// time measuring the whole compact form again.
NotebookCatalog evicted_the_slow_way(NotebookCatalog catalog) {
  // Never removes the last entry, which is the refreshed one, even if the catalog were still too
  // large with it alone.
  while (NotebookCatalog::compact_text(catalog).size() > kMaxCatalogBytes &&
         catalog.entries.size() > 1) {
    auto oldest = catalog.entries.begin();
    // The search starts over in each round because the erase invalidates the iterators. It ends
    // before the last entry, so the refreshed notebook is no candidate whatever its time.
    for (auto it = catalog.entries.begin(); it + 1 != catalog.entries.end(); ++it) {
      // Strictly less, so that among equal times the earlier entry remains the choice.
      if (it->last_seen < oldest->last_seen) oldest = it;
    }
    catalog.entries.erase(oldest);
  }
  return catalog;
}

TEST_F(UpsertTest, EvictionTakesTheOldestOtherEntriesFirstTheEarlierOnATie) {
  // 300 entries of about 4 KiB: over 1 MiB. Times fall and rise so that the
  // oldest are in the middle of the list; two share the oldest time.
  NotebookCatalog prepared;
  for (int i = 0; i < 300; ++i) {
    // 37 and 300 have no common factor, so the 300 times are all different and cover 1000 to 1299
    // out of list order: entry 8 gets 1296 and entry 9 gets 1033.
    const std::int64_t seen = 1000 + (i * 37) % 300;
    prepared.entries.push_back(
        {"n" + std::to_string(i), "/" + std::string(4000, 'p'), "T", seen, false, false, {}});
  }
  // Time 5 lies below all the others, so entries 100 and 200 must be the first two to go.
  prepared.entries[200].last_seen = 5;
  prepared.entries[100].last_seen = 5;
  // Saving accepts a catalog over the limit; it is the next upsert that brings the size down.
  ASSERT_TRUE(NotebookCatalog::save(app_.path(), prepared));

  // The refreshed notebook is the oldest of all and still stays.
  ASSERT_TRUE(upsert("me", 1, true));
  // Rebuilds the merge by hand before evicting: the new entry goes at the end, with `truncated`
  // set because the upsert passed `too_deep`.
  NotebookCatalog expected = prepared;
  expected.entries.push_back({"me", "/n", "T", 1, true, false, {}});
  expected = evicted_the_slow_way(expected);
  const NotebookCatalog got = stored();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.entries.back().notebook_id, "me");
  EXPECT_LE(NotebookCatalog::compact_text(got).size(), kMaxCatalogBytes);
  // The 300 prepared entries and the new one, less those still stored.
  const std::size_t evicted = prepared.entries.size() + 1 - got.entries.size();
  // With more than two evicted, both entries at time 5 must be gone, which the check for n100
  // relies on.
  ASSERT_GT(evicted, 2u);
  EXPECT_EQ(
      std::ranges::count(got.entries, std::string("n100"), &CatalogNotebookEntry::notebook_id), 0);
  // One eviction event carries the total, however many entries went, and it comes before the
  // events for the refreshed entry itself.
  EXPECT_EQ(lifecycle_events(capture_),
            (std::vector<std::string>{
                "notebook_catalog.evicted evicted=" + std::to_string(evicted),
                "notebook_catalog.truncated",
                "notebook_catalog.refreshed entries=" + std::to_string(got.entries.size())}));

  // The tie: of the two oldest, the earlier in the list goes first.
  NotebookCatalog tie;
  for (int i = 0; i < 257; ++i) {
    tie.entries.push_back(
        {"t" + std::to_string(i), "/" + std::string(4000, 'p'), "T", 100, false, false, {}});
  }
  // The paths alone come to 257 times 4001, or 1028257 bytes, which is under the limit of 1048576.
  // The other fields make up the difference, and this check confirms that they do.
  ASSERT_GT(NotebookCatalog::compact_text(tie).size(), kMaxCatalogBytes);
  ASSERT_TRUE(NotebookCatalog::save(app_.path(), tie));
  ASSERT_TRUE(upsert("new", 200, false, "/" + std::string(4000, 'p')));
  const std::vector<std::string> left = ids();
  const std::size_t gone = tie.entries.size() + 1 - left.size();
  ASSERT_GE(gone, 1u);
  // If the first `gone` entries were removed, the front is the one numbered `gone`: with two
  // evicted, t0 and t1 are missing and t2 leads.
  EXPECT_EQ(left.front(), "t" + std::to_string(gone)) << "t0 first, then t1, ...";
  EXPECT_EQ(left.back(), "new");
}

TEST_F(UpsertTest, TwoRefreshesOfDifferentNotebooksAtOnceKeepBothEntries) {
  constexpr int kRounds = 25;
  // Both threads append here, hence the mutex. The checks wait until after the joins, when the
  // main thread can read the list without it.
  std::vector<std::string> failures;
  std::mutex failures_mu;
  // Each thread refreshes its own notebook over and over. Load, merge and save have to be one step
  // under the catalog's lock; otherwise one thread could save a catalog loaded before the other's
  // entry was written, and so lose that entry.
  const auto refresh_many = [&](const std::string& id) {
    for (int i = 0; i < kRounds; ++i) {
      if (auto done = upsert(id, i); !done) {
        std::lock_guard lock(failures_mu);
        failures.push_back(done.error());
      }
    }
  };
  std::thread first(refresh_many, "first");
  std::thread second(refresh_many, "second");
  first.join();
  second.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  std::vector<std::string> got = ids();
  // Which notebook ends up last depends on the thread that finished last, so the order is removed
  // before comparing.
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
  // Each event line is whole and every refresh reported after its own save.
  EXPECT_EQ(lifecycle_events(capture_).size(), 2u * kRounds);
}

// --- the refresh of an open notebook --------------------------------------

class RefreshTest : public ::testing::Test, public testing::NotebookFolder {
 protected:
  // The order matters: the bundle must exist before it is opened, and conn() needs it in
  // `handle_`. The blob row is added up front because canvas() makes every canvas refer to
  // `blob_`.
  RefreshTest() {
    create_bundle();
    handle_.active.lock()->emplace(open_bundle());
    testing::exec_sql(conn(), testing::blob_row_sql(blob_));
  }

  // The lock is held just for this expression, while the reference lives on. That leaves the
  // handle unlocked for refresh(), which must be called without the session's lock. Use it only
  // while a bundle with an open connection is active.
  const BundleConnection& conn() { return *(*handle_.active.lock())->connection(); }
  std::string notebook_id() { return (*handle_.active.lock())->notebook_id(); }

  // Gives no position of its own, and the tests expect siblings in the order they were added.
  NodeRow add(NodeKind kind, std::optional<std::string> parent, std::string name) {
    auto row = nodes::insert_node(conn(), NewNode{std::move(parent), kind, std::move(name), {}});
    if (!row) throw std::runtime_error(row.error().display());
    return *row;
  }
  // Sets the flag on this one row, so an archived mark on pages below it can come only from the
  // walk passing the flag down.
  void archive(const std::string& id) {
    testing::exec_sql(conn(), "UPDATE nodes SET is_archived = 1 WHERE id = '" + id + "'");
  }
  std::string canvas(const std::string& page, std::string kind, std::int64_t z_index) {
    auto made = instances::create_instance(
        conn(), {page, std::move(kind), blob_, 0, 0, 10, 10, z_index, "{}", 1});
    if (!made) throw std::runtime_error(made.error().display());
    return made->id;
  }
  std::expected<void, std::string> refresh() {
    return refresh_after_lifecycle(handle_, app_.path());
  }
  NotebookCatalog stored() const {
    auto loaded = NotebookCatalog::load(app_.path());
    if (!loaded) throw std::runtime_error(loaded.error().display());
    return *loaded;
  }

  const std::string blob_ = testing::blob_hash('a');
  testing::TempDir app_;
  testing::LogCapture capture_;
  // Declared last and so destroyed first, before the log capture and the application data folder.
  NotebookHandle handle_;
};

TEST_F(RefreshTest, TheEntryListsPagesDepthFirstWithArchivedAncestorsAndEveryCanvas) {
  //   Trip (notebook)
  //   ├── Plans (group, archived)
  //   │   └── Flights (page)
  //   ├── Day one (page, archived)
  //   ├── Day two (page)
  //   └── Ideas (group)
  //       └── More (group)
  //           └── Deep (page)
  //   Second (notebook, a root of its own)
  //   └── Loose (page)
  const NodeRow trip = add(NodeKind::notebook, std::nullopt, "Trip");
  const NodeRow plans = add(NodeKind::group, trip.id, "Plans");
  // Not archived itself, but expected with `archived_ancestor` set because its parent group is.
  const NodeRow flights = add(NodeKind::page, plans.id, "Flights");
  const NodeRow day_one = add(NodeKind::page, trip.id, "Day one");
  const NodeRow day_two = add(NodeKind::page, trip.id, "Day two");
  const NodeRow ideas = add(NodeKind::group, trip.id, "Ideas");
  const NodeRow more = add(NodeKind::group, ideas.id, "More");
  const NodeRow deep = add(NodeKind::page, more.id, "Deep");
  // A second root adds its pages to the same entry, after those of the first, but does not affect
  // the title or the archived flag.
  const NodeRow second = add(NodeKind::notebook, std::nullopt, "Second");
  const NodeRow loose = add(NodeKind::page, second.id, "Loose");
  archive(plans.id);
  archive(day_one.id);
  // Stacking order, not creation order; an archived canvas is listed too.
  const std::string top = canvas(day_two.id, "sketch", 5);
  const std::string bottom = canvas(day_two.id, "rich_text", -1);
  const std::string middle = canvas(day_two.id, "picture", 0);
  testing::exec_sql(conn(), testing::lifecycle_sql(middle, "archived", "superseded", std::nullopt));

  ASSERT_EQ(refresh(), (std::expected<void, std::string>{}));
  const NotebookCatalog catalog = stored();
  ASSERT_EQ(catalog.entries.size(), 1u);
  const CatalogNotebookEntry& entry = catalog.entries[0];
  EXPECT_EQ(entry.notebook_id, notebook_id());
  EXPECT_EQ(entry.path, root().string());
  EXPECT_EQ(entry.title, "Trip");
  EXPECT_FALSE(entry.is_archived);
  EXPECT_FALSE(entry.truncated);
  // Groups give no page of their own. Day one is marked through its own flag, so
  // `archived_ancestor` covers the page itself as well as the nodes above it.
  const std::vector<CatalogPage> expected = {
      {flights.id, "Flights", true, {}},
      {day_one.id, "Day one", true, {}},
      {day_two.id, "Day two", false, {{bottom, "rich_text"}, {middle, "picture"}, {top, "sketch"}}},
      {deep.id, "Deep", false, {}},
      {loose.id, "Loose", false, {}},
  };
  EXPECT_EQ(entry.pages, expected);
  EXPECT_EQ(lifecycle_events(capture_),
            std::vector<std::string>{"notebook_catalog.refreshed entries=1"});

  archive(trip.id);
  ASSERT_TRUE(refresh());
  const CatalogNotebookEntry archived = stored().entries.at(0);
  EXPECT_TRUE(archived.is_archived) << "the first notebook root gives the flag and the title";
  EXPECT_EQ(archived.title, "Trip");
  // The root's flag now reaches every page below it, including Day two and Deep, while Loose hangs
  // under the other root and stays unmarked.
  for (const CatalogPage& page : archived.pages) {
    EXPECT_EQ(page.archived_ancestor, page.id != loose.id) << page.name;
  }
}

TEST_F(RefreshTest, ARootAloneGivesNoPagesAndNoRootGivesNoTitle) {
  // A notebook without any nodes is no error: it still gets an entry, with an empty title.
  ASSERT_TRUE(refresh());
  EXPECT_EQ(stored().entries.at(0).title, "");
  add(NodeKind::notebook, std::nullopt, "Only");
  ASSERT_TRUE(refresh());
  const NotebookCatalog catalog = stored();
  ASSERT_EQ(catalog.entries.size(), 1u);
  EXPECT_EQ(catalog.entries[0].title, "Only");
  EXPECT_EQ(catalog.entries[0].pages, std::vector<CatalogPage>{});
  EXPECT_FALSE(catalog.entries[0].truncated);
}

TEST_F(RefreshTest, APageAt64LevelsIsListedAndOneAt65IsNot) {
  // A chain of groups with a page beside each, down to a page at level 64.
  std::string parent = add(NodeKind::notebook, std::nullopt, "Deep").id;
  // After the loop `parent` is the group at level 63, so the page added next is at level 64. That
  // makes 63 pages from the loop and one more. Each page is added before the group beside it,
  // which puts the deepest page last in the listing.
  for (int level = 1; level < 64; ++level) {
    add(NodeKind::page, parent, "page at " + std::to_string(level));
    parent = add(NodeKind::group, parent, "group at " + std::to_string(level)).id;
  }
  add(NodeKind::page, parent, "page at 64");
  ASSERT_TRUE(refresh());
  CatalogNotebookEntry entry = stored().entries.at(0);
  ASSERT_EQ(entry.pages.size(), 64u);
  EXPECT_EQ(entry.pages.back().name, "page at 64");
  EXPECT_FALSE(entry.truncated);

  // The group at level 64 would have its children at level 65, past kMaxDepth, so they are not
  // listed and the entry is marked truncated with the same 64 pages.
  const std::string group64 = add(NodeKind::group, parent, "group at 64").id;
  add(NodeKind::page, group64, "page at 65");
  ASSERT_TRUE(refresh());
  entry = stored().entries.at(0);
  EXPECT_EQ(entry.pages.size(), 64u);
  EXPECT_EQ(entry.pages.back().name, "page at 64");
  EXPECT_TRUE(entry.truncated);
  EXPECT_EQ(lifecycle_events(capture_),
            (std::vector<std::string>{"notebook_catalog.refreshed entries=1",
                                      "notebook_catalog.truncated",
                                      "notebook_catalog.refreshed entries=1"}));
}

// The walk stops one page past kMaxPages; the entry is the one a walk of
// every page gives after the cut: the first kMaxPages in depth-first order,
// truncated, whatever lies past them (here a page below the depth limit).
TEST_F(RefreshTest, ANotebookPastThePageLimitIsWalkedOnlyToOnePastIt) {
  const NodeRow book = add(NodeKind::notebook, std::nullopt, "Big");
  const NodeRow first = add(NodeKind::group, book.id, "first");
  const NodeRow second = add(NodeKind::group, book.id, "second");
  // Pages written in one statement each: kMaxPages - 1 in the first group,
  // three in the second.
  const auto pages_under = [&](const NodeRow& group, std::size_t count) {
    testing::exec_sql(
        conn(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(count) +
                    ") INSERT INTO nodes (id, kind, parent_id, name, position, created_at, "
                    "updated_at) SELECT printf('00000000-0000-7000-8000-%012d', i + " +
                    std::to_string(group.id == first.id ? 0 : 100000) + "), 'page', '" + group.id +
                    "', '" + group.name +
                    " ' || i, printf('%04x80', i + 4096), unixepoch(), unixepoch() FROM n");
  };
  pages_under(first, kMaxPages - 1);
  pages_under(second, 3);
  std::string parent = second.id;
  // `second` is at level 1, so this chain runs down to a group at level 65. It follows the three
  // pages, so a walk that did not stop would reach it and set `too_deep`.
  for (int level = 2; level <= 65; ++level) parent = add(NodeKind::group, parent, "deep").id;
  add(NodeKind::page, parent, "too deep");

  {
    // The block ends this hold on the connection before refresh() runs, which has to lock it for
    // its own walk.
    auto guard = testing::lock_for_test(conn());
    std::vector<CatalogPage> walked;
    bool too_deep = false;
    ASSERT_TRUE(collect_pages(guard.db(), book.id, 1, false, walked, too_deep));
    // 4999 pages from the first group and two of the three in the second make 5001, where the walk
    // stops. Index 4998 is therefore "first 4999", and index 5000 is "second 2".
    ASSERT_EQ(walked.size(), kMaxPages + 1);
    EXPECT_EQ(walked[kMaxPages - 2].name, "first " + std::to_string(kMaxPages - 1));
    EXPECT_EQ(walked[kMaxPages].name, "second 2");
    EXPECT_FALSE(too_deep);  // never reached
  }

  ASSERT_TRUE(refresh());
  const CatalogNotebookEntry entry = stored().entries.at(0);
  ASSERT_EQ(entry.pages.size(), kMaxPages);
  // The cut removes "second 2", the one page over. That alone sets `truncated`, since the walk did
  // not report `too_deep`.
  EXPECT_EQ(entry.pages.back().name, "second 1");
  EXPECT_TRUE(entry.truncated);
}

TEST_F(RefreshTest, FailuresWriteNothing) {
  // The page is needed: canvases are listed per page, so without one the renamed table below would
  // not be touched.
  add(NodeKind::page, add(NodeKind::notebook, std::nullopt, "Trip").id, "Page");
  ASSERT_TRUE(refresh());
  const NotebookCatalog before = stored();

  // A listing that fails answers the store's text.
  testing::exec_sql(conn(), "ALTER TABLE canvas_instances RENAME TO elsewhere");
  auto failed = refresh();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("no such table: canvas_instances"), std::string::npos)
      << failed.error();
  EXPECT_EQ(stored(), before);

  (*handle_.active.lock())->release_connection();
  // The failures go from the inside out: first the bundle is active without its connection, then
  // no bundle is active at all. Each has its own text.
  EXPECT_EQ(refresh().error(), "notebook db unavailable for catalog refresh");
  handle_.active.lock()->reset();
  EXPECT_EQ(refresh().error(), "no active bundle for catalog refresh");
  EXPECT_EQ(stored(), before);
  // The one event belongs to the first refresh. The failed ones add none here, because auditing a
  // failure is left to the caller.
  EXPECT_EQ(lifecycle_events(capture_),
            std::vector<std::string>{"notebook_catalog.refreshed entries=1"});
}

TEST(GetNotebookCatalogTest, AnswersTheStoredCatalogOrWhyNot) {
  testing::TempDir app;
  EXPECT_EQ(get_notebook_catalog({}).error(), "unknown path");
  // A folder without a catalog file answers an empty catalog, not an error.
  auto empty = get_notebook_catalog({app.path()});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, NotebookCatalog{});
  // The temporary folder starts without this subfolder, and opening the output stream would not
  // create it.
  fs::create_directories(app_files_folder(app.path()));
  std::ofstream(app_files_folder(app.path()) / "notebook-catalog.json")
      << R"({"schema_version":2,"payload":{}})";
  EXPECT_EQ(get_notebook_catalog({app.path()}).error(),
            "notebook catalog schema_version 2 is newer than max known 1");
}

}  // namespace
}  // namespace qm::catalog_dispatch
