// The photo capture and the metadata re-index on a real notebook: what each
// failure writes (nothing) and audits, the capture's stop when its canvas has
// no page or its notebook is open no longer, and the search row of one key
// following the store. The capture
// that succeeds runs end to end in desktop/meta_headless_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api-host/tag_sync_hooks.h"
#include "api-host/tag_sync_meta.h"
#include "svc-file/blob_store.h"
#include "svc-file/bundle.h"
#include "svc-file/instances.h"
#include "svc-file/nodes.h"
#include "tags/tag_store.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm::tag_sync {
namespace {

namespace fs = std::filesystem;

std::string fixture_bytes(std::string_view name) {
  std::ifstream in(fs::path(testing::source_dir()) / "api-host/testdata/exif" / name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "op fields" of the tag and metadata events.
std::vector<std::string> tag_events(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines_for("quillmark.tag_mutation")) {
    out.push_back(testing::audit_event(line));
  }
  for (const std::string& line : capture.lines_for("quillmark.tag_mutation_failed")) {
    out.push_back(testing::audit_event(line));
  }
  return out;
}

// A notebook with one page holding a picture of the tagged JPEG.
class CaptureTest : public ::testing::Test, public testing::NotebookFolder {
 protected:
  CaptureTest() : bundle_((create_bundle(), open_bundle())), conn_(*bundle_.connection()) {
    auto store = BlobStore::open(blobs_dir(), conn_);
    if (!store) throw std::runtime_error(store.error().display());
    auto put = blob_store::put(*store, fixture_bytes("photo.jpg"));
    if (!put) throw std::runtime_error(put.error().display());
    hash_ = put->hash;
    auto notebook =
        nodes::insert_node(conn_, NewNode{std::nullopt, NodeKind::notebook, "Trip", {}});
    if (!notebook) throw std::runtime_error(notebook.error().display());
    auto page = nodes::insert_node(conn_, NewNode{notebook->id, NodeKind::page, "Day", {}});
    if (!page) throw std::runtime_error(page.error().display());
    page_ = page->id;
    auto picture = instances::create_instance(
        conn_, instances::NewInstance{page_, "picture", hash_, 0, 0, 8, 6, 0, "{}", 1});
    if (!picture) throw std::runtime_error(picture.error().display());
    picture_ = picture->id;
  }

  fs::path blobs_dir() const { return root_ / "blobs"; }
  // A hold on `conn` that lets the first `steps` steps run (all when
  // negative), then answers that the notebook is closed; counts the steps
  // asked for.
  NotebookHold hold(const BundleConnection& conn, int steps = -1) {
    return [this, conn, steps](const NotebookStep& step) {
      if (steps >= 0 && asked_ >= steps) {
        ++asked_;
        return false;
      }
      ++asked_;
      step(conn, blobs_dir());
      return true;
    };
  }
  std::string meta_rows() const {
    return testing::query_text(conn_, "SELECT count(*) FROM item_meta");
  }
  std::string index_rows() const {
    return testing::query_text(
        conn_,
        "SELECT coalesce(group_concat(source_id, ','), '') FROM search_index "
        "WHERE source_kind = 'meta'");
  }

  NotebookBundle bundle_;
  BundleConnection conn_;
  int asked_ = 0;
  std::string hash_;
  std::string page_;
  std::string picture_;
};

TEST_F(CaptureTest, AnUnreadableBlobIsAuditedAndWritesNothing) {
  testing::LogCapture capture;
  capture_photo_exif(hold(conn_), picture_, std::string(64, 'a'));  // no such blob
  capture_photo_exif(hold(conn_), picture_, "not a hash");
  const std::string failed = "meta_set source_kind=instance source_id=" + picture_ +
                             " key=- source=exif reason=blob_read_failed";
  EXPECT_EQ(tag_events(capture), (std::vector<std::string>{failed, failed}));
  EXPECT_EQ(meta_rows(), "0");
}

TEST_F(CaptureTest, AReadOnlyNotebookFailsEachEntryInTurn) {
  BundleConnection read_only = conn_;
  read_only.read_only = true;
  testing::LogCapture capture;
  capture_photo_exif(hold(read_only), picture_, hash_);
  const std::string fields = "meta_set source_kind=instance source_id=" + picture_ + " key=";
  EXPECT_EQ(tag_events(capture),
            (std::vector<std::string>{fields + "capture_time source=exif reason=meta_write_failed",
                                      fields + "geo source=exif reason=meta_write_failed",
                                      fields + "camera source=exif reason=meta_write_failed"}));
  EXPECT_EQ(meta_rows(), "0");
}

TEST_F(CaptureTest, ACanvasWithoutAPageStopsTheCaptureSilently) {
  testing::LogCapture capture;
  capture_photo_exif(hold(conn_), "01890000-0000-7000-8000-000000000000", hash_);
  EXPECT_EQ(tag_events(capture), std::vector<std::string>{});
  EXPECT_EQ(meta_rows(), "0");
}

// The hold refusing a step stands for the notebook closed, or another
// opened in its place, since the capture began.
TEST_F(CaptureTest, ANotebookClosedMidwayEndsTheCaptureSilently) {
  const struct {
    int steps;         // steps the hold lets run: the read, then one per entry
    std::string rows;  // entries written
    int asked;         // steps the capture asked for
  } cases[] = {{0, "", 1}, {1, "", 2}, {2, "capture_time", 3}, {3, "capture_time,geo", 4}};
  for (const auto& c : cases) {
    testing::exec_sql(conn_, "DELETE FROM item_meta");
    asked_ = 0;
    testing::LogCapture capture;
    capture_photo_exif(hold(conn_, c.steps), picture_, hash_);
    EXPECT_EQ(asked_, c.asked) << c.steps;
    EXPECT_EQ(testing::query_text(conn_,
                                  "SELECT coalesce(group_concat(key, ','), '') FROM "
                                  "(SELECT key FROM item_meta ORDER BY key)"),
              c.rows)
        << c.steps;
    // Only the entries written are audited: no failure for the rest.
    EXPECT_EQ(tag_events(capture).size(), static_cast<std::size_t>(std::max(c.steps - 1, 0)))
        << c.steps;
  }
}

TEST_F(CaptureTest, APictureWithoutExifIsSilent) {
  auto store = BlobStore::open(blobs_dir(), conn_);
  ASSERT_TRUE(store);
  const auto plain = blob_store::put(*store, fixture_bytes("plain.jpg"));
  ASSERT_TRUE(plain);
  testing::LogCapture capture;
  capture_photo_exif(hold(conn_), picture_, plain->hash);
  EXPECT_EQ(tag_events(capture), std::vector<std::string>{});
  EXPECT_EQ(meta_rows(), "0");
}

TEST_F(CaptureTest, TheCaptureWritesThreeRowsAndOneSearchRow) {
  capture_photo_exif(hold(conn_), picture_, hash_);
  EXPECT_EQ(testing::query_text(conn_,
                                "SELECT group_concat(key || '=' || source, ',') FROM "
                                "(SELECT key, source FROM item_meta ORDER BY key)"),
            "camera=exif,capture_time=exif,geo=exif");
  EXPECT_EQ(index_rows(), "instance:" + picture_ + "#camera");
}

TEST_F(CaptureTest, TheReindexFollowsTheStoredValue) {
  const std::string row = "instance:" + picture_ + "#place";
  auto set = [&](std::string_view key, const MetaValueDto& value) {
    auto guard = bundle::lock_connection(conn_);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(tag_store::set_meta(guard->db(), "instance", picture_, key, value, "user"));
  };
  set("place", MetaText{"Harbour"});
  EXPECT_EQ(reindex_item_meta(testing::lock_for_test(conn_).db(), "instance", picture_, "place"),
            1u);
  EXPECT_EQ(index_rows(), row);
  // A value that is not text has no row.
  set("capture_time", MetaDatetime{1622541600, "2021-06-01T10:00:00Z"});
  EXPECT_EQ(
      reindex_item_meta(testing::lock_for_test(conn_).db(), "instance", picture_, "capture_time"),
      0u);
  EXPECT_EQ(index_rows(), row);
  // A removed key loses its row.
  {
    auto guard = bundle::lock_connection(conn_);
    ASSERT_TRUE(guard);
    ASSERT_EQ(tag_store::remove_meta(guard->db(), "instance", picture_, "place"), 1u);
  }
  EXPECT_EQ(reindex_item_meta(testing::lock_for_test(conn_).db(), "instance", picture_, "place"),
            1u);
  EXPECT_EQ(index_rows(), "");
  // A canvas has no scope: its row is deleted without reading the store.
  testing::exec_sql(conn_,
                    "INSERT INTO search_index(source_kind, source_id, scope, field, text) VALUES "
                    "('meta', 'canvas:c#place', 'p', 'meta', 'stale')");
  EXPECT_EQ(reindex_item_meta(testing::lock_for_test(conn_).db(), "canvas", "c", "place"), 1u);
  EXPECT_EQ(index_rows(), "");
}

TEST(AuditMetaKey, ShowsOnlyTheWellKnownKeys) {
  const struct {
    std::string_view key, shown;
  } cases[] = {
      {"camera", "camera"},
      {" Camera ", "camera"},
      {"CAPTURE_TIME", "capture_time"},
      {"Géo", "geo"},
      {"place", "place"},
      {"rating", "<custom>"},
      {"", "<custom>"},
      {"  ", "<custom>"},
      {"camera model", "<custom>"},
      {"my secret key", "<custom>"},
  };
  for (const auto& c : cases) EXPECT_EQ(audit_meta_key(c.key), c.shown) << c.key;
}

}  // namespace
}  // namespace qm::tag_sync
