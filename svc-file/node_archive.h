// Node archive sidecars: the snapshot files of a subtree kept in a bundle's
// `.archive` folder when it is archived or migrated. A sidecar is one gzip
// member holding a tar stream of two members, "manifest.json" (a `Manifest`
// with the size and SHA-256 of the other) and "nodes.jsonl" (one
// `ArchivedNode` a line, sorted by id); ordinary tar tools read it.
//
// This module builds the bytes in memory (`write_sidecar`), names and stores
// the file atomically (`sidecar_path`, `store_sidecar`) and reads a sidecar
// of unknown origin back (`verify_sidecar`). It keeps no state and logs
// nothing: the callers audit. Every failure is an `ArchiveIo`,
// `ArchiveCorrupt` or `ArchiveFormatTooNew` (svc-file/errors/archive.h)
// whose reason names the stage that failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "platform/fs.h"
#include "records/record.h"
#include "svc-file/node_row.h"

namespace qm::node_archive {

// One node row as a snapshot keeps it: a line of "nodes.jsonl", keys in this
// order.
struct ArchivedNode {
  std::string id;
  NodeKind kind = NodeKind::notebook;
  std::optional<std::string> parent_id;  // none for a root
  std::string name;
  std::string position;
  bool is_archived = false;
  bool is_template = false;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t updated_at = 0;

  static constexpr auto kRecord =
      records::record<ArchivedNode>("ArchivedNode", records::field("id", &ArchivedNode::id),
                                    records::field("kind", &ArchivedNode::kind),
                                    records::optional("parent_id", &ArchivedNode::parent_id),
                                    records::field("name", &ArchivedNode::name),
                                    records::field("position", &ArchivedNode::position),
                                    records::field("is_archived", &ArchivedNode::is_archived),
                                    records::field("is_template", &ArchivedNode::is_template),
                                    records::field("created_at", &ArchivedNode::created_at),
                                    records::field("updated_at", &ArchivedNode::updated_at));

  friend bool operator==(const ArchivedNode&, const ArchivedNode&) = default;
};

// A member the manifest vouches for. The entries of a backup generation's
// manifest are this same record, read and written by the same rules.
struct ManifestEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits

  static constexpr auto kRecord =
      records::record<ManifestEntry>("ManifestEntry", records::field("path", &ManifestEntry::path),
                                     records::field("size", &ManifestEntry::size),
                                     records::field("sha256", &ManifestEntry::sha256));

  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// The content of "manifest.json".
struct Manifest {
  std::uint32_t format_version = 0;
  std::string app;
  std::string checksum_algorithm;
  std::string root_node_id;
  std::vector<ManifestEntry> entries;

  static constexpr auto kRecord = records::record<Manifest>(
      "Manifest", records::field("format_version", &Manifest::format_version),
      records::field("app", &Manifest::app),
      records::field("checksum_algorithm", &Manifest::checksum_algorithm),
      records::field("root_node_id", &Manifest::root_node_id),
      records::field("entries", &Manifest::entries));

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::string_view kApp = "quillmark";
inline constexpr std::string_view kChecksumAlgorithm = "sha256";
inline constexpr std::string_view kManifestMember = "manifest.json";
inline constexpr std::string_view kNodesMember = "nodes.jsonl";
inline constexpr std::string_view kSidecarSuffix = ".tar.gz";
// The prefix of the temporary file a store writes before its rename; six
// letters or digits follow it.
inline constexpr std::string_view kTempPrefix = ".tmp";
// The most a verifier takes from a sidecar's tar stream, headers and data
// together, members it skips included: far above any real snapshot, so a
// small file cannot keep it inflating for long. It bounds time only: the
// verifier's memory does not grow with the stream.
inline constexpr std::uint64_t kMaxTarStreamBytes = std::uint64_t{1} << 30;
// The most bytes of "manifest.json" a verifier reads. The writer's manifest is
// its five keys, the root id and the one entry: under 1 KiB.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{64} << 10;
// The most bytes of "nodes.jsonl" the writer writes: with the largest manifest
// a verifier reads and the two header blocks, the tar stream stays within
// kMaxTarStreamBytes, so every sidecar written can be verified. That holds
// the snapshot of at least 290,000 nodes (a line is at most 3,673 bytes: two
// ids and a name of 36, 36 and 255 characters and a position key of 256,
// each character written as a six-byte JSON escape at worst, two times of 20
// digits, the keys), and of about 4,000,000 with ids, names and keys of the
// usual lengths.
inline constexpr std::uint64_t kMaxNodesBytes = kMaxTarStreamBytes - kMaxManifestBytes - 2 * 512;
// The longest line of "nodes.jsonl" either side holds: far above the longest
// line a node row can give (3,673 bytes), so that a verifier holds one line
// at a time in bounded memory.
inline constexpr std::size_t kMaxNodeLineBytes = 64 * 1024;
// The verifier's decompression buffer.
inline constexpr std::size_t kReadBuffer = 32 * 1024;

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits: the program's one
// such helper (platform/sha256.h), under the name the sidecars use.
std::string sha256_hex(std::string_view bytes);

// --- building ----------------------------------------------------------------

// The bytes of "nodes.jsonl": each node as a compact JSON object with an LF
// after it, sorted by id in byte order; no nodes give no bytes. Failure:
// `ArchiveIo` "serialize_node: " when a text field is not valid UTF-8 (the
// snapshot must hold the bytes as stored, so nothing is replaced), when a
// line is longer than kMaxNodeLineBytes, or when the lines come to more than
// `max_bytes`.
SvcResult<std::string> nodes_jsonl(std::span<const ArchivedNode> nodes,
                                   std::uint64_t max_bytes = kMaxNodesBytes);

// The complete bytes of a sidecar file for the subtree `nodes` rooted at
// `root_node_id` (as the command received it). Reads and writes no file.
// Failures: `ArchiveIo` "serialize_node: ", "serialize_manifest: ",
// "tar_append:{member}: ", "tar_finish: " or "gzip_finish: " and the reason.
SvcResult<std::string> write_sidecar(std::span<const ArchivedNode> nodes,
                                     std::string_view root_node_id);

// --- naming and storing ------------------------------------------------------

// The path of the sidecar `name` inside `folder`. A name holding "/", "\",
// ".." anywhere or NUL, and the names "" and ".", fail with `ArchiveIo`
// "unsafe_sidecar_name"; a joined path that leaves the folder fails with
// "sidecar_escapes_archive_dir".
SvcResult<std::filesystem::path> sidecar_path(const std::filesystem::path& folder,
                                              std::string_view name);

// Stores `bytes` as `name` in `folder` (canonical, existing) and answers its
// path: written to a new ".tmp" file of the folder, flushed to disk, renamed
// over any file of that name, the folder flushed. A failure before the rename
// removes the temporary file and leaves an existing file as it was.
// Failures: those of sidecar_path, and `ArchiveIo` "tempfile: ", "write: ",
// "fsync: " or "persist: " with the system's message.
SvcResult<std::filesystem::path> store_sidecar(const std::filesystem::path& folder,
                                               std::string_view name, std::string_view bytes);

// --- verifying ---------------------------------------------------------------

// Where the verifier reads a sidecar from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `out.size()` bytes; 0 at the end.
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Bytes in memory, read from the start.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : rest_(bytes) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  std::string_view rest_;
};

// An open file, read from its current offset; the descriptor stays the
// caller's.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

// Where the verifier hands the records of "nodes.jsonl", one at a time, as it
// reads them. They are the sidecar's only once the verifier has succeeded: a
// failure, found after them, leaves the sink holding records that must be
// dropped.
class NodeSink {
 public:
  virtual ~NodeSink() = default;
  // A member "nodes.jsonl" begins; it replaces any before it, so whatever
  // records came before are not the sidecar's.
  virtual void restart() = 0;
  virtual void add(ArchivedNode node) = 0;
};

// Reads a sidecar and checks it against its manifest, handing the records of
// its "nodes.jsonl" in file order to `sink`. Nothing is extracted or written.
// It holds no member whole: the manifest is held (at most kMaxManifestBytes),
// "nodes.jsonl" is digested and parsed a line at a time as it is inflated
// (a line of at most kMaxNodeLineBytes), and any other member is digested or
// skipped; so its memory does not grow with the sidecar, whatever the sink
// keeps.
//
// Only gzip holding a tar stream is read (GNU, ustar or PAX; extended records
// apply to the member after them). Every member must be a plain regular file
// (no directory, link, hard link or sparse file: "unsafe_entry_type") with a
// relative path without ".." or a drive ("unsafe_entry_path"). Members are
// taken by path, a later one replacing an earlier one: "manifest.json" and
// "nodes.jsonl", and the size and digest of any other member that the
// manifest read last before it names; the rest are skipped unread. A new
// manifest drops the other members taken that it does not name. A manifest is
// refused by its declared size, before a byte of it is read, past
// kMaxManifestBytes (a size the writer never makes): "tar_read: manifest.json
// is larger than {cap} bytes". The tar stream is read up to `max_tar_bytes`;
// past it: "tar_read: ". Then: "manifest_missing", "manifest_parse:
// {message}", `ArchiveFormatTooNew` for a format_version above 1 (before any
// entry is compared), per entry "entry_missing:{path}",
// "size_mismatch:{path}", "sha256_mismatch:{path}", then "nodes_missing" and
// "nodes_parse@{line}: {message}" (lines counted from 0, empty ones included
// and skipped; see NodeLineReader). Unreadable input: "tar_entry: ",
// "tar_path: " or "tar_read: " and the reader's message. All `ArchiveCorrupt`
// but the version.
SvcResult<void> verify_sidecar(ByteSource& source, NodeSink& sink,
                               std::uint64_t max_tar_bytes = kMaxTarStreamBytes);

// The same, answering the records. They are held in memory, so this is for a
// caller that wants them all; a check alone gives verify_sidecar a sink that
// keeps nothing.
SvcResult<std::vector<ArchivedNode>> verify_sidecar(
    ByteSource& source, std::uint64_t max_tar_bytes = kMaxTarStreamBytes);

// Whether a member path may be kept: not empty, no leading "/" or "\", no
// drive ("C:"), and, split at both separators, no ".." component.
bool is_safe_entry_path(std::string_view path);

}  // namespace qm::node_archive
