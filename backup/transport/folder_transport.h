// FolderTransport: the object interface over a folder on a local or mounted
// volume. Each object is one file, its key mapped segment by segment to a
// path under the folder; no extension, no escaping (the key rules already
// exclude everything that could leave the folder, and links on the way are
// refused, see folder_files.h). It also answers the folder's free space and
// keeps its 64 MiB reserve file.
//
// Every file failure is DestinationUnavailable with filesystem::io_failure's
// text, unless a member says otherwise. get, get_to_sink, head and
// delete_object do not check that the folder still exists (its objects are
// simply absent); list, put, put_stream and available_space answer
// "destination directory is no longer present." when it has gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/objects/byte_stream.h"
#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "backup/transport/folder_files.h"
#include "errors/error.h"
#include "platform/fs.h"

namespace qm {

class FolderTransport {
 public:
  // The reserve object, all zero bytes.
  static constexpr std::string_view kReserveKey = ".quillmark-backup-reserve";
  static constexpr std::uint64_t kReserveSize = 67'108'864;
  // What list, put, put_stream and available_space answer once the folder
  // has gone.
  static constexpr std::string_view kRootGone = "destination directory is no longer present.";

  // `root` is kept as given, neither made absolute nor resolved.
  // `free_space` answers the bytes the user may still write on a volume.
  FolderTransport(std::filesystem::path root, std::string destination_id,
                  FreeSpaceFn free_space = qm::free_space);

  // The whole object. DestinationObjectMissing when absent;
  // DestinationObjectTooLarge {size, kBufferedObjectLimit} for a file above
  // that limit, refused before it is read (get_to_sink streams larger ones).
  SvcResult<std::vector<std::uint8_t>> get(const ObjectKey& key);
  // put_stream over the buffer.
  SvcResult<void> put(const ObjectKey& key, std::span<const std::uint8_t> body);
  // None for an absent key, a folder or a link at the key, or a link on
  // its way; else the file's size (no sha256).
  SvcResult<std::optional<ObjectMeta>> head(const ObjectKey& key);
  // Every file below the folder whose key begins with `prefix`, ascending by
  // key byte for byte; links are neither listed nor followed, and the
  // temporary files of object writes are no objects.
  SvcResult<std::vector<ObjectMeta>> list(std::string_view prefix);
  // Removes the file (a link at the key is removed itself, never its
  // target); an absent key succeeds. The folders on the key's way that are
  // left empty go with it, the root excepted.
  SvcResult<void> delete_object(const ObjectKey& key);
  // Streams the object to `sink` in chunks of at most 64 KiB and answers the
  // bytes delivered. A sink failure is BackupIo "stream" {its kind}.
  SvcResult<std::uint64_t> get_to_sink(const ObjectKey& key, ByteSink& sink);
  // Writes the object from `reader`, which must give exactly
  // `declared_length` bytes (filesystem::write_object_file). Above 2^31
  // bytes: DestinationObjectTooLarge before anything else.
  SvcResult<void> put_stream(const ObjectKey& key, ByteReader& reader,
                             std::uint64_t declared_length);
  // The same, with `finish` called on the complete temporary file before it
  // takes the key's place, `written` told the bytes written to that file as
  // they grow, and the file written out through `disk`
  // (filesystem::write_object_file).
  SvcResult<void> put_stream(const ObjectKey& key, ByteReader& reader,
                             std::uint64_t declared_length,
                             const filesystem::FinishObjectFile& finish,
                             const filesystem::WrittenBytes& written = {},
                             filesystem::DiskWrites& disk = filesystem::system_disk());

  // Removes what killed writes and deletes of this computer's processes
  // left in the folders objects are written into, the top and the layout's
  // folders (filesystem::sweep_killed_writes): the temporary files whose
  // writer has ended, and the layout's empty folders. A live writer's,
  // another computer's and everything of the user's outside the layout
  // stay. Called once the destination's lease is taken. Ignores failures.
  void sweep_stale_temporaries();

  // Free bytes the user may still write on the folder's volume.
  SvcResult<std::uint64_t> available_space();
  // Whether the reserve is present with exactly its size; a failed look is
  // false.
  bool reserve_intact();
  // Writes the reserve when it is missing or of another size and the volume
  // has room for it. Never fails for lack of space: with less free space
  // than the reserve, or an unanswerable space query, nothing is written
  // and the folder goes without a reserve until a later opening.
  SvcResult<void> ensure_reserve();
  // Lets the intact reserve go when `failure` is this folder's report of a
  // full volume (or a spent quota) and the lease is for `work` that frees
  // space, so that the small write a delete needs there (its lease, the way
  // out of a full drive) finds room; answers whether it went. ensure_reserve
  // makes it again once there is room. A backup run's lease never has it
  // (what the run brings would keep the reserve from coming back), nor a
  // restore's (it reads on without a lease). Anything else (another
  // failure, no reserve or a short one, a removal that fails) answers
  // false and changes nothing.
  bool give_way_for(const SvcFileError& failure, LeaseWork work);

  const std::filesystem::path& root() const { return root_; }
  std::string destination_id() const { return destination_id_; }

 private:
  // The object's file, open, and its size.
  struct OpenObject {
    UniqueFd fd;
    std::uint64_t size = 0;
  };
  SvcResult<OpenObject> open_object(const ObjectKey& key) const;
  SvcResult<UniqueFd> open_present_root() const;

  const std::filesystem::path root_;
  const std::string destination_id_;
  const FreeSpaceFn free_space_;
};

static_assert(BackupTransport<FolderTransport>);
static_assert(DeletesObjects<FolderTransport>);
static_assert(KeepsReserve<FolderTransport>);
static_assert(!BindsRun<FolderTransport>);

}  // namespace qm
