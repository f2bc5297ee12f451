#include "backup/destination/backup_manifest.h"

#include <algorithm>
#include <vector>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/object_key.h"
#include "backup/objects/stable_order.h"
#include "platform/text.h"
#include "records/json_text.h"

namespace qm::destination {
namespace backup_manifest_detail {

// The first text field that is not UTF-8, in the order the fields are
// written; none when every one is. The writer would put U+FFFD in place of
// the bad bytes, and a path so altered names no object of the generation.
std::optional<std::string_view> field_not_utf8(const BackupManifest& m) {
  const auto bad = [](std::string_view text) { return !is_valid_utf8(text); };
  if (bad(m.notebook_id)) return "notebook_id";
  if (m.notebook_title && bad(*m.notebook_title)) return "notebook_title";
  if (bad(m.source.app_version)) return "app_version";
  if (bad(m.snapshot.path)) return "path";
  if (bad(m.snapshot.sha256)) return "sha256";
  for (const ManifestEntry& entry : m.entries) {
    if (bad(entry.path)) return "path";
    if (bad(entry.sha256)) return "sha256";
  }
  for (const auto& [table, count] : m.freshness.expected_row_counts) {
    if (bad(table)) return "expected_row_counts";
  }
  return std::nullopt;
}

// A copy whose entries are sorted by the bytes of their paths, equal paths
// keeping their order.
BackupManifest with_sorted_entries(const BackupManifest& m) {
  BackupManifest out = m;
  stable_sort_by(out.entries, &ManifestEntry::path);
  return out;
}

SvcFileError unreadable(const records::TextError& error) {
  return svc_error::BackupGateFailed{"manifest",
                                     "the backup manifest could not be read: " + error.to_string()};
}

// The snapshot's path first, then every entry's in list order: the first
// that breaks the object-key rules refuses the manifest.
SvcResult<void> check_paths(const BackupManifest& m) {
  if (auto reason = object_key::fault(m.snapshot.path)) {
    return std::unexpected(svc_error::DestinationKeyInvalid{*reason});
  }
  for (const ManifestEntry& entry : m.entries) {
    if (auto reason = object_key::fault(entry.path)) {
      return std::unexpected(svc_error::DestinationKeyInvalid{*reason});
    }
  }
  return {};
}

}  // namespace backup_manifest_detail

SvcResult<std::string> BackupManifest::to_json() const {
  using namespace backup_manifest_detail;
  if (auto field = field_not_utf8(*this)) {
    return std::unexpected(svc_error::BackupIo{
        "manifest", svc_error::concat("invalid UTF-8 in field `", *field, "`")});
  }
  return records::to_text(with_sorted_entries(*this), records::Layout::pretty);
}

SvcResult<BackupManifest> BackupManifest::parse(std::string_view bytes) {
  using namespace backup_manifest_detail;
  auto manifest = records::read_text<BackupManifest>(bytes);
  if (!manifest) return std::unexpected(unreadable(manifest.error()));
  if (manifest->format_version > kFormatVersion) {
    return std::unexpected(
        svc_error::BackupManifestUnsupported{manifest->format_version, kFormatVersion});
  }
  if (auto checked = check_paths(*manifest); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*manifest);
}

}  // namespace qm::destination
