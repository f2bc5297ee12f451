// The restore transfer (step 8 of restore_steps.h, and the path check of
// step 3): one object of a generation moved into the folder a notebook is
// rebuilt in, placed only once exactly its recorded bytes have arrived.
// restore_into calls it once per bundle file and once for the database
// snapshot; choosing the generation, the lease, the checks of the restored
// database and the cleaning up after a failure are its caller's.
//
// A restore writes only what a backup holds: "format.json", files under
// "blobs/", "attachments/" and ".settings/", and the snapshot as
// "notebook.db". Anything else a manifest might name ("notebook.db-wal",
// ".quillmark.lock", a second "notebook.db") is refused before any request:
// a planted write-ahead log would be replayed into the restored database at
// its first open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "backup/destination/backup_manifest.h"
#include "backup/objects/file_sink.h"
#include "backup/objects/hashing_stream.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"
#include "platform/fs.h"
#include "platform/saturating.h"

namespace qm::restore {

// What a restored file is to the notebook.
enum class RestoredKind : std::uint8_t { BundleFile, Snapshot };

// Whether a restore may write the bundle-relative `path` as a file of
// `kind`: a bundle file is "format.json" or a path under "blobs/",
// "attachments/" or ".settings/" that passes the object-key rules; the
// snapshot is exactly "notebook.db".
bool is_restorable_path(std::string_view path, RestoredKind kind);

// BackupGateFailed {"restore", "'<path>' is not a file a backup holds"} for
// the first path of `manifest` a restore may not write (the entries in
// order, then the snapshot), so that a command can refuse the whole restore
// before it writes anything.
SvcResult<void> check_restorable(const destination::BackupManifest& manifest);

// One file as the generation's manifest records it.
struct RecordedFile {
  std::string_view path;  // bundle-relative, "/"-separated
  std::uint64_t size = 0;
  std::string_view sha256;  // compared byte for byte with the lower-case digest
  RestoredKind kind = RestoredKind::BundleFile;
};

namespace fetch_detail {

// A spool beside the target, in the target's own folder.
struct Placement {
  std::filesystem::path target;
  PrivateTempFile spool;
};

// The path check, the target, its folders (made as needed) and the spool.
SvcResult<Placement> prepare(const std::filesystem::path& restore_root, const RecordedFile& file);

// What the transfer into the spool came to.
struct Transfer {
  SvcResult<std::uint64_t> streamed;
  HashedBytes received;
  bool over_limit = false;  // the destination sent more than the recorded size + 1
};

// Judges the transfer against the record, then flushes the spool, renames it
// over the target and flushes the target's folder. On every failure the
// spool is removed with `placement`.
SvcResult<void> place(Placement placement, Transfer transfer, const RecordedFile& file);

}  // namespace fetch_detail

// Streams the object `key` into a new spool file beside
// `restore_root`/`file.path` and moves it into place once its size and
// SHA-256 are the recorded ones. The spool takes at most the recorded size
// plus one byte. On failure the target path is as it was and no spool is
// left; folders made on the way stay. Failures, in order:
//   BackupGateFailed {"restore", "'<path>' is not a file a backup holds"};
//   BackupIo {"restore", …}: "'<path>' has no parent directory", the
//     system's text of a folder that cannot be made, "a restore spool could
//     not be created: <text> at path \"<folder>\"";
//   the transfer's error, unchanged;
//   BackupGateFailed {"restore", "'<path>' is N bytes, the manifest records
//     M"}, also when more than M + 1 bytes were offered (N is then M + 1);
//   BackupGateFailed {"restore", "'<path>' does not match its recorded
//     checksum"};
//   BackupIo {"restore", "a restored file could not be flushed: <text>"} of
//     the spool or, after the rename, of the target's folder;
//   BackupIo {"restore", "a restored file could not be placed: <text>"}.
template <BackupTransport T>
SvcResult<void> fetch_to_spool(T& destination, const ObjectKey& key,
                               const std::filesystem::path& restore_root,
                               const RecordedFile& file) {
  auto placement = fetch_detail::prepare(restore_root, file);
  if (!placement) return std::unexpected(std::move(placement.error()));
  FileSink sink(placement->spool.fd(), saturating_add(file.size, 1));
  HashingWriter hashing(sink);
  auto streamed = destination.get_to_sink(key, hashing);
  fetch_detail::Transfer transfer{std::move(streamed), std::move(hashing).finish_hex(),
                                  sink.over_limit()};
  return fetch_detail::place(std::move(*placement), std::move(transfer), file);
}

}  // namespace qm::restore
