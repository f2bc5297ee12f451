// The calls the tree and canvas commands make into the tag subsystem: what a
// deletion must take with it (the taggable items under a subtree or of a
// canvas, then their tags and metadata), and the photo data read from a new
// picture. The listings and the purge run on the locked connection (the
// purge inside the deletion's transaction). None of them fails the command
// that called it: each audits its own outcome and its result is looked at
// only to hand it on. The photo capture is in tag_sync_capture.cc, the
// deletion upkeep in tag_sync_upkeep.cc.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/search_sync.h"
#include "svc-file/bundle_connection.h"

namespace qm::tag_sync {

// One item tags and metadata can name: a taggable kind word (`node`,
// `instance`, `dataset`, `dataset_row`) and its id.
struct TaggableItem {
  std::string kind;
  std::string id;
  friend bool operator==(const TaggableItem&, const TaggableItem&) = default;
};

// The taggable items under a captured subtree: its nodes, the canvases on
// its pages, their datasets and dataset rows; empty on any failure.
std::vector<TaggableItem> subtree_items(sqlite::Database& db,
                                        const search_sync::SubtreeCapture& captured);

// The taggable items of one canvas: itself, its dataset and the dataset's
// rows.
std::vector<TaggableItem> instance_items(sqlite::Database& db, std::string_view instance_id,
                                         const std::optional<std::string>& dataset_id);

// Deletes the tags, metadata and their index rows of the items, inside the
// deletion's own transaction.
void purge_items(sqlite::Database& db, const std::vector<TaggableItem>& items);

// One step of the photo capture on the notebook it reads: its connection
// and its blobs folder.
using NotebookStep = std::function<void(const BundleConnection&, const std::filesystem::path&)>;

// The capture's hold on the notebook it reads: runs the step while that
// very open of the notebook lasts in this process, which it keeps open
// until the step returns, and answers true; answers false without running
// it once the notebook was closed, or another (or a new open of the same
// one) took its place.
using NotebookHold = std::function<bool(const NotebookStep&)>;

// Reads the EXIF data of a new picture's blob and stores its capture time,
// place and camera as the canvas's metadata ("capture_time", "geo",
// "camera", written by "exif"), each with its search row and its audit event
// (op "meta_set"). A blob that cannot be read, or a fault of the EXIF reader,
// is audited and writes nothing; a picture without the fields writes nothing
// and audits nothing. The read and each entry's write are steps of `hold`;
// the capture ends silently at the first one it refuses (the notebook it
// read is no longer open), so nothing is ever written into a notebook this
// process has let go of, nor into another. Each step takes the connection
// mutex itself; the EXIF reader runs outside `hold`.
void capture_photo_exif(const NotebookHold& hold, std::string_view instance_id,
                        std::string_view source_hash);

}  // namespace qm::tag_sync
