// Step 8 of a restore (restore_steps.h), file by file, and the path checks
// of step 3.
#include "backup/engine/restore.h"

#include <array>
#include <string>
#include <system_error>

#include "backup/objects/errors/backup.h"
#include "backup/objects/object_key.h"

namespace qm::restore {

namespace restore_detail {

namespace fs = std::filesystem;

// The folders a backup stores files of besides "format.json".
constexpr std::array<std::string_view, 3> kContentFolders = {"blobs/", "attachments/",
                                                             ".settings/"};

// A folder's bare name is not enough: "blobs/" is exactly as long as its prefix, so it matches no
// folder and the answer is false, as it is for "blobs" without the slash.
bool is_bundle_file(std::string_view path) {
  if (path == "format.json") return true;
  for (std::string_view folder : kContentFolders) {
    if (path.starts_with(folder) && path.size() > folder.size()) {
      // No path starts with two of these prefixes, so the first match settles the answer. The
      // prefix says nothing about the rest of the path, so the whole of it must still pass the key
      // rules.
      return !object_key::fault(path).has_value();
    }
  }
  return false;
}

SvcFileError not_restorable(std::string_view path) {
  return svc_error::BackupGateFailed{
      "restore", svc_error::concat("'", path, "' is not a file a backup holds")};
}

SvcFileError restore_io(std::string reason) {
  return svc_error::BackupIo{"restore", std::move(reason)};
}

// The restore root and each "/"-separated segment as one component.
fs::path target_of(const fs::path& restore_root, std::string_view relative) {
  fs::path target = restore_root;
  for (std::size_t start = 0;;) {
    const std::size_t end = relative.find('/', start);
    // For "blobs/ab/x" the passes take "blobs" (start 0, end 5), "ab" (6, 8) and "x" (9, npos). In
    // the last one the count is far too large and substr cuts it to what remains. Nothing is
    // judged here, so the path must have passed is_restorable_path first.
    target /= fs::path(std::string(relative.substr(start, end - start)));
    if (end == std::string_view::npos) return target;
    start = end + 1;
  }
}

SvcResult<void> make_folders(const fs::path& folder) {
  std::error_code error;
  // The return value is also false for a folder that already exists, which is no failure, so only
  // the error code is looked at.
  fs::create_directories(folder, error);
  if (error) return std::unexpected(restore_io(error.message()));
  return {};
}

// The size is judged before the digest, so a wrong size always reports the
// size.
SvcResult<void> check_received(const HashedBytes& received, const RecordedFile& file) {
  if (received.total != file.size) {
    return std::unexpected(svc_error::BackupGateFailed{
        "restore", svc_error::concat("'", file.path, "' is ", received.total,
                                     " bytes, the manifest records ", file.size)});
  }
  if (received.sha256_hex != file.sha256) {
    return std::unexpected(svc_error::BackupGateFailed{
        "restore", svc_error::concat("'", file.path, "' does not match its recorded checksum")});
  }
  return {};
}

// Serves both flushes in place, the spool's and the folder's, so the message alone does not tell
// which one failed.
SvcFileError not_flushed(const IoError& error) {
  return restore_io("a restored file could not be flushed: " + error.display());
}

}  // namespace restore_detail

bool is_restorable_path(std::string_view path, RestoredKind kind) {
  if (kind == RestoredKind::Snapshot) return path == "notebook.db";
  return restore_detail::is_bundle_file(path);
}

// The kind comes from the place in the manifest, not from the path: an entry named "notebook.db"
// is judged as a bundle file and refused.
SvcResult<void> check_restorable(const destination::BackupManifest& manifest) {
  for (const auto& entry : manifest.entries) {
    if (!is_restorable_path(entry.path, RestoredKind::BundleFile)) {
      return std::unexpected(restore_detail::not_restorable(entry.path));
    }
  }
  if (!is_restorable_path(manifest.snapshot.path, RestoredKind::Snapshot)) {
    return std::unexpected(restore_detail::not_restorable(manifest.snapshot.path));
  }
  return {};
}

namespace fetch_detail {

SvcResult<Placement> prepare(const std::filesystem::path& restore_root, const RecordedFile& file) {
  using namespace restore_detail;
  // Checked again for each file, before a target is built or a folder made, so the rule also holds
  // for a caller that skipped check_restorable.
  if (!is_restorable_path(file.path, file.kind)) return std::unexpected(not_restorable(file.path));
  fs::path target = target_of(restore_root, file.path);
  const fs::path parent = target.parent_path();
  // An empty root with "format.json" ends here, while "blobs/x" under the same root has the parent
  // "blobs" and goes on.
  if (parent.empty()) {
    return std::unexpected(
        restore_io(svc_error::concat("'", file.path, "' has no parent directory")));
  }
  if (auto made = make_folders(parent); !made) return std::unexpected(std::move(made.error()));
  // The spool shares the target's folder because a rename cannot cross file systems.
  auto spool = create_private_temp_file(parent);
  if (!spool) {
    return std::unexpected(restore_io(
        svc_error::concat("a restore spool could not be created: ", spool.error().display(),
                          " at path \"", parent.native(), "\"")));
  }
  return Placement{std::move(target), std::move(*spool)};
}

SvcResult<void> place(Placement placement, Transfer transfer, const RecordedFile& file) {
  using namespace restore_detail;
  // A transfer that broke off at the sink's limit goes on to the size check, which then reports
  // the wrong size instead of the transfer's error.
  if (!transfer.streamed && !transfer.over_limit) {
    return std::unexpected(std::move(transfer.streamed.error()));
  }
  if (auto received = check_received(transfer.received, file); !received) return received;
  // The flush comes before the rename, so that after a crash the target's name cannot stand for
  // bytes that never reached the disk.
  if (auto synced = fsync_fd(placement.spool.fd()); !synced) {
    return std::unexpected(not_flushed(synced.error()));
  }
  if (auto placed = placement.spool.persist(placement.target); !placed) {
    return std::unexpected(
        restore_io("a restored file could not be placed: " + placed.error().display()));
  }
  // The rename itself is durable only once the folder holding it is.
  if (auto synced = fsync_dir(placement.target.parent_path()); !synced) {
    return std::unexpected(not_flushed(synced.error()));
  }
  return {};
}

}  // namespace fetch_detail
}  // namespace qm::restore
