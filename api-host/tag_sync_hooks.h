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

// Reads the EXIF data of a new picture's blob and stores its capture time,
// place and camera as the canvas's metadata ("capture_time", "geo",
// "camera", written by "exif"), each with its search row and its audit event
// (op "meta_set"). A blob that cannot be read, or a fault of the EXIF reader,
// is audited and writes nothing; a picture without the fields writes nothing
// and audits nothing. Takes the connection mutex itself, once per step, and
// needs no hold on `NotebookHandle`.
void capture_photo_exif(const BundleConnection& conn, const std::filesystem::path& blobs_dir,
                        std::string_view instance_id, std::string_view source_hash);

}  // namespace qm::tag_sync
