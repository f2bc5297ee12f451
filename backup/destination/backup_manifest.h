// BackupManifest: the object that describes one generation at a backup
// destination — whose notebook it is, when it was made, its database snapshot
// and every bundle file it holds, what the snapshot contained, the encryption
// in force and its reclaim ordinal. A run writes it last, so a generation
// exists at a destination exactly when its manifest does; everything that
// looks at generations afterwards starts from it.
//
// Only plaintext bytes are seen here: sealing is the envelope's business.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "records/record.h"
#include "svc-file/node_archive.h"

namespace qm::destination {

// What wrote the generation.
struct SourceInfo {
  std::uint32_t schema_version = 0;  // the snapshot's database user version
  std::string app_version;

  static constexpr auto kRecord = records::record<SourceInfo>(
      "SourceInfo", records::field("schema_version", &SourceInfo::schema_version),
      records::field("app_version", &SourceInfo::app_version));
  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

// The generation's database snapshot. `path` is the bundle-relative name of
// the database file, not the object's key: that comes from `sha256`.
struct SnapshotRecord {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;

  static constexpr auto kRecord = records::record<SnapshotRecord>(
      "SnapshotRecord", records::field("path", &SnapshotRecord::path),
      records::field("size", &SnapshotRecord::size),
      records::field("sha256", &SnapshotRecord::sha256));
  friend bool operator==(const SnapshotRecord&, const SnapshotRecord&) = default;
};

// One bundle file: its bundle-relative path with "/" separators, plaintext
// size and SHA-256. The same record as an archive sidecar's member, read and
// written by the same rules.
using ManifestEntry = node_archive::ManifestEntry;

// What the snapshot held, for verification to find again.
struct Freshness {
  std::map<std::string, std::int64_t> expected_row_counts;  // by table name
  std::int64_t max_updated_at = 0;

  static constexpr auto kRecord = records::record<Freshness>(
      "Freshness", records::field("expected_row_counts", &Freshness::expected_row_counts),
      records::field("max_updated_at", &Freshness::max_updated_at));
  friend bool operator==(const Freshness&, const Freshness&) = default;
};

struct BackupManifest {
  // The version written; 0 and 1 are read.
  static constexpr std::uint32_t kFormatVersion = 1;

  std::uint32_t format_version = kFormatVersion;
  std::string notebook_id;
  std::optional<std::string> notebook_title;
  std::int64_t created_at = 0;  // Unix seconds
  SourceInfo source;
  SnapshotRecord snapshot;
  std::vector<ManifestEntry> entries;
  Freshness freshness;
  // The destination's public encryption parameters, kept as the JSON value
  // it is; none at a plain destination.
  std::optional<records::JsonNode> encryption;
  std::optional<std::uint64_t> ordinal;  // in the destination's reclaim watermark

  static constexpr auto kRecord = records::record<BackupManifest>(
      "BackupManifest", records::field("format_version", &BackupManifest::format_version),
      records::field("notebook_id", &BackupManifest::notebook_id),
      records::optional("notebook_title", &BackupManifest::notebook_title),
      records::field("created_at", &BackupManifest::created_at),
      records::field("source", &BackupManifest::source),
      records::field("snapshot", &BackupManifest::snapshot),
      records::field("entries", &BackupManifest::entries),
      records::field("freshness", &BackupManifest::freshness),
      records::optional("encryption", &BackupManifest::encryption),
      records::optional("ordinal", &BackupManifest::ordinal));

  // The manifest's text: every field in the order above (none written as
  // null), the entries sorted by the bytes of their paths (stably; the
  // manifest itself is not touched), the row counts in byte order of their
  // table names, pretty (two spaces a level, no final line break). A text
  // field that is not UTF-8, which JSON cannot carry unchanged, is refused
  // with `BackupIo` {"manifest", …} rather than written altered.
  SvcResult<std::string> to_json() const;

  // The manifest in `bytes`: one JSON object (or the array of its values in
  // order) with white space around it only; unknown keys skipped at every
  // level, a field given twice refused (a row count's table name given twice
  // keeps its last count), a missing required field or a wrong type refused.
  // Such faults are `BackupGateFailed` {"manifest", "the backup manifest
  // could not be read: " and the reader's message with its line and
  // column}. Then a format_version above 1 is `BackupManifestUnsupported`,
  // and the snapshot's path, then each entry's path in order, must pass the
  // object-key rules (their `DestinationKeyInvalid`). Nothing else is judged.
  static SvcResult<BackupManifest> parse(std::string_view bytes);
};

// One readable generation of a destination as the listing finds it: its id
// (none for the legacy generation, the id-less one of the older layout) and
// its manifest.
struct ListedGeneration {
  std::optional<std::string> generation_id;
  BackupManifest manifest;
};

}  // namespace qm::destination
