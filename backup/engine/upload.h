// What a backup run writes of the notebook's files, and how: the plan
// (which bundle files the destination already holds), the upload of the
// rest while they are hashed, and the upload of the database snapshot.
// Written once over the object interface and instantiated for every kind
// of opened destination, plain or sealed (sizes are then plaintext sizes).
//
// The files are those of "blobs", "attachments" and ".settings", plus
// format.json. Regular files only: links (whatever they point to), FIFOs,
// sockets and devices are never opened, since a FIFO would hang the run and
// a link could carry files from outside the notebook into the backup. A
// name that is not UTF-8 is skipped too: replaced characters could make two
// files one key, or restore one under another name. What the walk skips is
// counted in the plan, so that the run can warn of it.
//
// Blobs are named by the SHA-256 of their content, so a blob the previous
// generation recorded at the same path and size, and whose object the
// destination holds at that size, is present: its checksum is carried over
// and the file is neither read nor sent. So is a blob that an earlier run of
// this computer put and had acknowledged under the same name, at that size
// (upload_record.h), though that run failed before its manifest. An object
// found under a blob's name that neither vouches for is written over. Every
// other file has an object of its generation (destination_layout.h) and is
// written on every run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/upload_record.h"
#include "backup/format/object_naming.h"
#include "backup/objects/byte_stream.h"
#include "backup/objects/hashing_stream.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"
#include "platform/fs.h"
#include "platform/saturating.h"

namespace qm {

// One regular file the walk found.
struct BundleFile {
  std::string key;             // "blobs/…", "attachments/…" or ".settings/…"
  std::filesystem::path path;  // the local file
  std::uint64_t size = 0;      // when it was listed
  friend bool operator==(const BundleFile&, const BundleFile&) = default;
};

// What a walk found: the files in listing order, and how many entries it
// passed over (links, other non-regular files, entries whose attributes
// could not be read, names that are not UTF-8, keys the rules refuse).
struct BundleListing {
  std::vector<BundleFile> files;
  std::uint64_t skipped = 0;
};

// One bundle file of the plan.
struct UploadPlanEntry {
  // To be uploaded.
  struct Write {
    std::string key;
    std::filesystem::path path;
    friend bool operator==(const Write&, const Write&) = default;
  };
  // Already at the destination; `sha256` as the previous manifest recorded.
  struct Present {
    std::uint64_t size = 0;
    std::string key;
    std::string sha256;
    friend bool operator==(const Present&, const Present&) = default;
  };

  std::variant<Write, Present> action;

  const std::string& key() const {
    return std::visit([](const auto& a) -> const std::string& { return a.key; }, action);
  }
  friend bool operator==(const UploadPlanEntry&, const UploadPlanEntry&) = default;
};

struct UploadPlan {
  std::vector<UploadPlanEntry> entries;  // sorted by the bytes of their keys
  std::uint64_t already_present = 0;     // the Present entries
  std::uint64_t bytes_to_write = 0;      // listed sizes of the Write entries, saturating
  std::uint64_t skipped = 0;             // as BundleListing::skipped
};

struct BundleUploadResult {
  // format.json's entry, then one per plan entry in plan order.
  std::vector<destination::ManifestEntry> entries;
  std::uint64_t bytes_written = 0;
  std::uint64_t objects_written = 0;
};

namespace snapshot {

// The notebook id of the bundle at `root`, from its format.json. Failures
// are BackupIo {"plan", …}: "could not read the notebook's format manifest:
// …" (also for a link, a FIFO or anything but a regular file, which are
// never opened as one) and "the notebook's format manifest is unreadable:
// …" with the JSON reader's message.
SvcResult<std::string> read_file_plan(const std::filesystem::path& root);

}  // namespace snapshot

namespace backup_run {

// The bundle folders backed up, in walking order.
inline constexpr std::string_view kBundleFolders[] = {"blobs", "attachments", ".settings"};
// The one bundle folder whose files are shared between generations by path.
inline constexpr std::string_view kSharedFolder = "blobs";

// Appends to `listing` every regular file below `folder` with its key:
// `prefix`, then "/" and each name of its path relative to `root`. An
// absent folder adds nothing; a folder that cannot be listed, or an entry
// that cannot be read from its listing, is BackupIo {"plan", the system's
// text}. Links are never followed, not even `folder` itself.
SvcResult<void> walk_bundle_folder(const std::filesystem::path& root,
                                   const std::filesystem::path& folder, std::string_view prefix,
                                   BundleListing& listing);

// The files of the three bundle folders of the bundle at `root`.
SvcResult<BundleListing> list_bundle_files(const std::filesystem::path& root);

// Whether the object of `key` is shared by every generation naming it, so
// that the previous generation's may serve: blobs alone.
bool is_shared_key(std::string_view key);

// Builds a plan from the walk's files: each is added with what the
// previous manifest recorded of it, what this computer's earlier runs had
// acknowledged, and what the destination's head found.
class PlanBuilder {
 public:
  // Indexes `previous` by path (a path listed twice: the later entry).
  // `acknowledged` may be null (none).
  PlanBuilder(const destination::BackupManifest* previous, std::uint64_t skipped,
              const AcknowledgedUploads* acknowledged = nullptr);

  // A file outside the shared folder: written, never looked up.
  void add_own(const BundleFile& file);
  // A shared file with its stored name and head: present when the object
  // is there at the file's listed size and either the previous manifest
  // recorded its path at that size, or an acknowledged upload of its key
  // wrote that size under that very name; written otherwise.
  void add_shared(const BundleFile& file, const ObjectKey& stored_name,
                  const std::optional<ObjectMeta>& head);

  // The plan, sorted by key bytes (stably).
  UploadPlan finish() &&;

 private:
  void add_write(const BundleFile& file);
  // The checksum of a file the manifest or the record vouches for; none.
  std::optional<std::string> vouched_for(const BundleFile& file,
                                         const ObjectKey& stored_name) const;

  // Points into the previous manifest, which outlives the builder.
  std::map<std::string_view, const destination::ManifestEntry*> recorded_;
  const AcknowledgedUploads* acknowledged_;
  UploadPlan plan_;
};

// Plans the run's uploads: walks the bundle folders and asks the
// destination's head for every shared file (through `naming`), which counts
// as present as PlanBuilder says, given the previous manifest and the
// uploads this computer had acknowledged there (null: none). The walk's
// errors, the naming's and the head's are returned unchanged.
template <BackupTransport T>
SvcResult<UploadPlan> plan_uploads(const std::filesystem::path& root, T& destination,
                                   const destination::BackupManifest* previous,
                                   const ObjectNaming& naming,
                                   const AcknowledgedUploads* acknowledged = nullptr) {
  auto listing = list_bundle_files(root);
  if (!listing) return std::unexpected(std::move(listing.error()));
  PlanBuilder plan(previous, listing->skipped, acknowledged);
  for (const BundleFile& file : listing->files) {
    if (!is_shared_key(file.key)) {
      plan.add_own(file);
      continue;
    }
    auto name = naming::stored_object_name(naming, file.key);
    if (!name) return std::unexpected(std::move(name.error()));
    auto head = destination.head(*name);
    if (!head) return std::unexpected(std::move(head.error()));
    plan.add_shared(file, *name, *head);
  }
  return std::move(plan).finish();
}

// A bundle file or snapshot opened for its upload: a regular file, never
// reached through a final link, never waited on, and its size as the open
// file tells it.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Reads an opened file from where it stands to its end, however long it has
// grown: the destination judges the count against the declared length.
class OpenedFileReader final : public ByteReader {
 public:
  explicit OpenedFileReader(const OpenedFile& file) : fd_(file.fd.get()) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  int fd_;
};

// Opens a file to upload. The open's failure is BackupIo {"write",
// `open_reason` + the system's text}, anything but a regular file BackupIo
// {"write", `open_reason` + "not a regular file"}; a failure to read its
// size BackupIo {"write", `size_reason` + the system's text}.
SvcResult<OpenedFile> open_for_upload(const std::filesystem::path& path,
                                      std::string_view open_reason, std::string_view size_reason);

// format.json's bytes for the upload; BackupIo {"write", "could not read
// the notebook's format manifest: …"}.
SvcResult<std::string> read_format_manifest(const std::filesystem::path& root);

// Counts uploads into the run's result.
class UploadTally {
 public:
  // Starts with format.json, written.
  explicit UploadTally(std::string_view format_json);

  void add_present(const UploadPlanEntry::Present& present);
  void add_written(std::string key, HashedBytes hashed);
  BundleUploadResult finish() && { return std::move(result_); }

 private:
  BundleUploadResult result_;
};

// The bytes of `text`, as a put takes them.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Uploads format.json under the generation's key, then every Write entry
// of `entries` as it is now (streamed through a hashing reader, its
// declared length the open file's size), and lists the manifest entries:
// format.json's, then one per plan entry. The first failure ends it:
//   BackupIo {"write", "could not read the notebook's format manifest: …"};
//   BackupIo {"write", "could not read a file being backed up: …"}: a file
//     that is gone, or no longer a regular file;
//   BackupIo {"write", "could not size a file being backed up: …"};
//   the key's error and the put's (a file that changed length while it was
//     read fails the put with the declared-length error), unchanged.
// Objects already written stay; no manifest names them yet, but each blob
// the destination acknowledged is added to `record` (when given) as soon as
// its put returns, for the next run to find present. Under a run's lease,
// `destination` is the store that keeps it (LeaseKeptStore): a failure to
// keep it answers as the put's.
template <BackupTransport T>
SvcResult<BundleUploadResult> upload_bundle_files(const std::filesystem::path& root, T& destination,
                                                  std::span<const UploadPlanEntry> entries,
                                                  const destination::GenerationId& generation,
                                                  const ObjectNaming& naming,
                                                  UploadRecord* record = nullptr) {
  auto format = read_format_manifest(root);
  if (!format) return std::unexpected(std::move(format.error()));
  auto format_key = destination::entry_object_key(generation, "format.json", naming);
  if (!format_key) return std::unexpected(std::move(format_key.error()));
  if (auto put = destination.put(*format_key, bytes_of(*format)); !put) {
    return std::unexpected(std::move(put.error()));
  }
  UploadTally tally(*format);
  for (const UploadPlanEntry& entry : entries) {
    if (const auto* present = std::get_if<UploadPlanEntry::Present>(&entry.action)) {
      tally.add_present(*present);
      continue;
    }
    const auto& write = std::get<UploadPlanEntry::Write>(entry.action);
    auto file = open_for_upload(write.path, "could not read a file being backed up: ",
                                "could not size a file being backed up: ");
    if (!file) return std::unexpected(std::move(file.error()));
    auto key = destination::entry_object_key(generation, write.key, naming);
    if (!key) return std::unexpected(std::move(key.error()));
    OpenedFileReader reader(*file);
    HashingReader hashing(reader);
    auto put = destination.put_stream(*key, hashing, file->size);
    if (!put) return std::unexpected(std::move(put.error()));
    HashedBytes hashed = std::move(hashing).finish_hex();
    if (record != nullptr && is_shared_key(write.key)) {
      record->add({write.key, key->text(), hashed.total, hashed.sha256_hex});
    }
    tally.add_written(write.key, std::move(hashed));
  }
  return std::move(tally).finish();
}

// Uploads the snapshot at `path` ( `size` bytes) under `key` (already
// formed and named) unless the destination holds an object of that key at
// that size. Answers true when it did (nothing written, counters as they
// were), false when it uploaded it and added to the counters. Failures:
// the head's and the put's, unchanged; BackupIo {"write", "the snapshot
// could not be reopened to upload: …"}.
template <BackupTransport T>
SvcResult<bool> upload_snapshot(T& destination, const ObjectKey& key,
                                const std::filesystem::path& path, std::uint64_t size,
                                std::uint64_t& bytes_written, std::uint64_t& objects_written) {
  auto head = destination.head(key);
  if (!head) return std::unexpected(std::move(head.error()));
  if (*head && (*head)->size == size) return true;
  constexpr std::string_view kReopen = "the snapshot could not be reopened to upload: ";
  auto file = open_for_upload(path, kReopen, kReopen);
  if (!file) return std::unexpected(std::move(file.error()));
  OpenedFileReader reader(*file);
  auto put = destination.put_stream(key, reader, size);
  if (!put) return std::unexpected(std::move(put.error()));
  bytes_written = saturating_add(bytes_written, size);
  objects_written = saturating_add(objects_written, 1);
  return false;
}

// The warning "backup_files_skipped" {run_id, destination_id, skipped} on
// the failure target of the backup lifecycle, when the plan skipped any
// entry; nothing otherwise. A run that leaves files out says so.
void report_skipped(std::string_view run_id, std::string_view destination_id,
                    const UploadPlan& plan);

}  // namespace backup_run
}  // namespace qm
