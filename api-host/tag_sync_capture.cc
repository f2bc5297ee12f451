// The photo capture of a new picture: its blob read, its EXIF summary made
// under a guard, and one metadata entry written per field found.
#include <exception>
#include <span>
#include <vector>

#include "api-host/tag_sync_exif.h"
#include "api-host/tag_sync_hooks.h"
#include "api-host/tag_sync_meta.h"
#include "platform/pause_point.h"
#include "svc-file/blob_store.h"
#include "svc-search/search_index.h"
#include "tags/tag_store.h"
#include "toolkit/audit_emit.h"

namespace qm::tag_sync {
namespace tag_sync_capture_detail {

constexpr std::string_view kOp = "meta_set";
constexpr std::string_view kInstanceKind = "instance";
constexpr std::string_view kExifSource = "exif";
// Where a test holds a capture between its read and its writes.
constexpr std::string_view kEntriesMadePoint = "photo_capture.entries_made";

struct CaptureEntry {
  std::string_view key;
  MetaValueDto value;
};

// The entries of the summary, in the order they are written.
std::vector<CaptureEntry> capture_entries(const ExifSummary& summary) {
  std::vector<CaptureEntry> entries;
  if (summary.capture) {
    entries.push_back(
        {"capture_time", MetaDatetime{summary.capture->epoch_secs, summary.capture->iso8601}});
  }
  if (summary.position) {
    entries.push_back({"geo", MetaGeo{summary.position->lat, summary.position->lon}});
  }
  if (summary.camera) entries.push_back({"camera", MetaText{*summary.camera}});
  return entries;
}

void emit_capture_failure(std::string_view instance_id, std::string_view key,
                          std::string_view reason) {
  audit_emit::emit_failure(kMutationFailedTarget, kOp,
                           {{"source_kind", kInstanceKind},
                            {"source_id", instance_id},
                            {"key", key},
                            {"source", kExifSource},
                            {"reason", reason}});
}

// The blob's bytes; nothing when the store or the blob cannot be read.
std::optional<std::string> read_picture(const BundleConnection& conn,
                                        const std::filesystem::path& blobs_dir,
                                        std::string_view hash) {
  auto store = BlobStore::open(blobs_dir, conn);
  if (!store) return std::nullopt;
  auto bytes = blob_store::read_blob(*store, hash);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The summary, or nothing when the reader failed in a way other than
// refusing the image (which `extract_exif_summary` answers as no fields).
std::optional<ExifSummary> guarded_summary(std::string_view bytes) {
  try {
    return extract_exif_summary(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  } catch (...) {
    return std::nullopt;
  }
}

enum class EntryOutcome : std::uint8_t { Written, NotWritten, NoPage };

// Checks the instance still stands on a page and writes one entry with its
// search row, in one transaction under one hold of the connection.
EntryOutcome write_entry(const BundleConnection& conn, std::string_view instance_id,
                         const CaptureEntry& entry) {
  if (conn.read_only) return EntryOutcome::NotWritten;
  auto guard = bundle::lock_connection(conn);
  if (!guard) return EntryOutcome::NotWritten;
  sqlite::Database& db = guard->db();
  const auto scope = search_index::resolve_item_scope(db, kInstanceKind, instance_id);
  if (!scope) return EntryOutcome::NotWritten;
  if (!*scope) return EntryOutcome::NoPage;
  const auto written = sqlite::commit_with(
      db,
      [&] {
        return tag_store::set_meta(db, kInstanceKind, instance_id, entry.key, entry.value,
                                   kExifSource);
      },
      [&](const auto&...) {
        (void)reindex_item_meta(db, kInstanceKind, instance_id, tag_store::fold_text(entry.key));
      });
  return written && *written ? EntryOutcome::Written : EntryOutcome::NotWritten;
}

}  // namespace tag_sync_capture_detail

void capture_photo_exif(const NotebookHold& hold, std::string_view instance_id,
                        std::string_view source_hash) {
  using namespace tag_sync_capture_detail;
  std::optional<std::string> bytes;
  const bool read = hold([&](const BundleConnection& conn, const std::filesystem::path& blobs_dir) {
    bytes = read_picture(conn, blobs_dir, source_hash);
  });
  if (!read) return;  // closed before the capture began
  if (!bytes) return emit_capture_failure(instance_id, "-", "blob_read_failed");
  const std::optional<ExifSummary> summary = guarded_summary(*bytes);
  if (!summary) return emit_capture_failure(instance_id, "-", "exif_parser_panicked");

  const std::vector<CaptureEntry> entries = capture_entries(*summary);
  pause_point(kEntriesMadePoint);
  for (const CaptureEntry& entry : entries) {
    EntryOutcome outcome = EntryOutcome::NotWritten;
    const bool held = hold([&](const BundleConnection& conn, const std::filesystem::path&) {
      outcome = write_entry(conn, instance_id, entry);
    });
    if (!held) return;  // the notebook it read is open no longer
    switch (outcome) {
      case EntryOutcome::NoPage:
        return;  // the instance went away: nothing more belongs to it
      case EntryOutcome::NotWritten:
        emit_capture_failure(instance_id, entry.key, "meta_write_failed");
        break;
      case EntryOutcome::Written:
        audit_emit::emit_success(kMutationTarget, kOp,
                                 {{"source_kind", kInstanceKind},
                                  {"source_id", instance_id},
                                  {"key", entry.key},
                                  {"source", kExifSource}});
        break;
    }
  }
}

}  // namespace qm::tag_sync
