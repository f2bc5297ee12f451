// The format manifest `format.json`: the file that marks a folder as a
// notebook bundle and versions its layout. Reading (strict: all five members,
// each once, of its JSON type), the discriminator and version checks, and the
// atomic write that never replaces an existing manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/clock.h"
#include "records/record.h"

namespace qm {

// The content of `format.json`, members in their written order.
struct FormatManifest {
  std::string format;           // must be "quillmark"
  std::string format_version;   // a Semantic Versioning 2.0.0 text with major 0
  std::string notebook_id;      // the notebook's identity, a version-7 UUID when we made it
  std::int64_t created_at = 0;  // Unix seconds, UTC
  std::string created_by;

  static constexpr auto kRecord = records::record<FormatManifest>(
      "FormatManifest", records::field("format", &FormatManifest::format),
      records::field("format_version", &FormatManifest::format_version),
      records::field("notebook_id", &FormatManifest::notebook_id),
      records::field("created_at", &FormatManifest::created_at),
      records::field("created_by", &FormatManifest::created_by));

  friend bool operator==(const FormatManifest&, const FormatManifest&) = default;
};

namespace bundle {

inline constexpr std::string_view kManifestFileName = "format.json";
inline constexpr std::string_view kFormatDiscriminator = "quillmark";
// A new manifest names its writer so, followed by the program's version.
inline constexpr std::string_view kCreatedByPrefix = "quillmark-svc-file/";
// The highest format major this build reads.
inline constexpr std::uint64_t kSupportedFormatMajor = 0;
// A manifest is a few hundred bytes; anything larger than this is not one.
inline constexpr std::uint64_t kMaxManifestBytes = 64 * 1024;
// The prefix of the temporary file a manifest is written under before it is
// renamed into place; six letters or digits follow it.
inline constexpr std::string_view kManifestTempPrefix = ".tmp";

// The manifest of a bundle made now for a database at `schema_version`:
// format version "0.<schema_version>.0", a new version-7 id, the clock's time.
FormatManifest new_manifest(std::uint32_t schema_version, const Clock& clock = system_clock());

// Reads `root/format.json` and parses it; the format checks are not run
// here. The file is judged by its open descriptor, never by its name: it is
// opened without following a link and without waiting on a FIFO. Errors:
// NotebookIo "read_manifest" when it cannot be opened (a link: ELOOP) or
// read; NotebookFormatInvalid "malformed_manifest: " followed by "not a
// regular file", "larger than 65536 bytes" or the reader's message.
SvcResult<FormatManifest> read_manifest(const std::filesystem::path& root);

// Parses the bytes of a manifest; the error is the reader's message, e.g.
// "missing field `created_by` at line 6 column 1".
std::expected<FormatManifest, std::string> parse_manifest(std::string_view bytes);

// The discriminator, then the version's syntax, then its major; the first
// failure wins.
SvcResult<void> check_format(const FormatManifest& manifest);

// Whether `root/format.json` is a regular file; a link is not followed (the
// reader refuses it) and counts as absent, as does a file whose type cannot
// be read.
bool manifest_present(const std::filesystem::path& root);

// Whether `name` is that of a temporary file a manifest write leaves when it
// is stopped before its rename: the prefix and six ASCII letters or digits.
bool is_manifest_temporary(std::string_view name);

// The manifest of the bundle at `root`, the way an open takes it:
// `format.json` must be present (`manifest_present`; else
// NotebookFormatInvalid "missing_manifest"), readable as a manifest
// (`read_manifest`) and pass `check_format`.
SvcResult<FormatManifest> read_checked_manifest(const std::filesystem::path& root);

// The pretty layout: one member a line, two-space indent, no final newline.
// Refuses a text that is not valid UTF-8 rather than write it altered.
std::expected<std::string, std::string> serialize_manifest(const FormatManifest& manifest);

// Writes `root/format.json` under a temporary name in `root`, flushes it, and
// renames it into place without replacing an existing manifest, then flushes
// the folder. On failure the temporary file is gone and `format.json` is
// either absent or complete.
SvcResult<void> write_manifest(const std::filesystem::path& root, const FormatManifest& manifest);

}  // namespace bundle
}  // namespace qm
