// Whether a destination has room for the next backup run, answered before
// the user starts one: the run's own plan against the destination (what it
// would write), the live database files, and the free space the
// destination reports. Nothing is written and no lease is taken, so the
// answer may be out of date when a run starts; the run checks again.
//
// Sealing overhead and the local temporary space of a run are not counted.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "backup/engine/destination_kind.h"
#include "backup/engine/generations.h"
#include "backup/engine/snapshot_checks.h"
#include "backup/engine/space_verdict.h"
#include "backup/engine/upload.h"
#include "backup/format/object_naming.h"
#include "backup/objects/object_interface.h"
#include "backup/transport/folder_transport.h"
#include "backup/transport/host_transport.h"
#include "backup/transport/object_store_transport.h"
#include "errors/error.h"
#include "platform/enum_words.h"

namespace qm {

struct NextRunEstimate {
  std::optional<std::uint64_t> available;  // none: the destination tells no space
  std::uint64_t required_for_next_run = 0;
  std::uint64_t reserved = 0;
  SpaceVerdict verdict = SpaceVerdict::unknown;
  friend bool operator==(const NextRunEstimate&, const NextRunEstimate&) = default;
};

// A destination that tells its free space and reserve by asking its host:
// {available, reserved}.
template <class T>
concept ReportsSpace = requires(T& transport) {
  { transport.space() } -> std::same_as<SvcResult<std::pair<std::uint64_t, std::uint64_t>>>;
};

// A wrapper over another transport (the envelope, a test's script).
template <class T>
concept WrapsTransport = requires(T& transport) { transport.inner(); };

// A sealed destination, whose stored names are keyed.
template <class T>
concept HoldsBackupKey = requires(const T& transport) {
  { transport.backup_key() } -> std::convertible_to<std::span<const std::uint8_t, 32>>;
};

// Each transport is told apart by what it offers; none may pass for another.
static_assert(KeepsReserve<FolderTransport> && !ReportsSpace<FolderTransport>);
static_assert(ReportsSpace<HostTransport> && !KeepsReserve<HostTransport> &&
              !WrapsTransport<HostTransport>);
static_assert(!KeepsReserve<ObjectStoreTransport> && !ReportsSpace<ObjectStoreTransport> &&
              !WrapsTransport<ObjectStoreTransport>);

namespace backup_run {

// What a destination says of its space.
struct DestinationSpace {
  std::optional<std::uint64_t> available;
  std::uint64_t reserved = 0;
};

// bytes_to_write + database + bytes_to_write / 10, saturating.
std::uint64_t required_bytes(std::uint64_t bytes_to_write, std::uint64_t database_bytes);

// The estimate from its parts: insufficient when the destination tells
// fewer free bytes than required, unknown when it tells none.
NextRunEstimate assess(std::uint64_t required, DestinationSpace space);

// The naming of `destination`'s stored objects: keyed under the object-name
// key of the backup key of the first sealed layer, plain when none is.
template <BackupTransport T>
ObjectNaming object_naming_of(T& destination) {
  if constexpr (HoldsBackupKey<T>) {
    return ObjectNaming::keyed(naming::object_name_key(destination.backup_key()));
  } else if constexpr (WrapsTransport<T>) {
    return object_naming_of(destination.inner());
  } else {
    return ObjectNaming::plain();
  }
}

// The space of `destination` by its kind, looked for through its wrappers:
//   folder:       its free bytes (their error is returned) and 67108864
//                 reserved when the reserve is intact, else 0;
//   paired host:  `available` of its space reply (its error is returned),
//                 and `reserved` of a second reply, 0 when that one fails;
//   object store: nothing is asked; unknown, 0 reserved.
template <class T>
SvcResult<DestinationSpace> space_of(T& destination) {
  if constexpr (KeepsReserve<T>) {
    auto available = destination.available_space();
    if (!available) return std::unexpected(std::move(available.error()));
    const std::uint64_t reserved = destination.reserve_intact() ? FolderTransport::kReserveSize : 0;
    return DestinationSpace{*available, reserved};
  } else if constexpr (ReportsSpace<T>) {
    auto first = destination.space();
    if (!first) return std::unexpected(std::move(first.error()));
    auto second = destination.space();
    return DestinationSpace{first->first, second ? second->second : 0};
  } else if constexpr (WrapsTransport<T>) {
    return space_of(destination.inner());
  } else {
    return DestinationSpace{};
  }
}

// The manifest a run plans against: that of the last generation the
// destination lists, whatever notebook it belongs to; none when it lists
// none. The listing's errors and the manifest's read errors (a generation
// that cannot be read now) are returned unchanged. The manifest is the one
// the listing read, not fetched again.
template <BackupTransport T>
SvcResult<std::optional<destination::BackupManifest>> previous_manifest(T& destination) {
  generations::ManifestReads reads;
  auto summaries = generations::summarise(destination, reads);
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  if (summaries->empty()) return std::nullopt;
  auto read = generations::read_manifest(destination, summaries->back().id, reads);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(*read);
}

// The uploads this computer's runs of the notebook at `root` had
// acknowledged at `destination`, from the record in `record_folder`
// (upload_record.h); none when no folder is given or the notebook's id
// cannot be read.
template <BackupTransport T>
AcknowledgedUploads acknowledged_at(const std::filesystem::path& record_folder,
                                    const std::filesystem::path& root, T& destination) {
  if (record_folder.empty()) return {};
  auto notebook_id = snapshot::read_file_plan(root);
  if (!notebook_id) return {};
  return UploadRecord(record_folder, destination_kind::destination_id_of(destination), *notebook_id)
      .load();
}

// The estimate for the notebook at `root`: the plan against the last
// generation the destination lists (whatever notebook it belongs to) or
// against none, and against the uploads acknowledged by this computer's
// earlier runs there (in `record_folder`, none when empty), the database
// files, and the destination's space. Every failure of the listing, the
// manifest's read, the plan and the space (but the reserve's and the
// host's second reply) is returned unchanged.
template <BackupTransport T>
SvcResult<NextRunEstimate> estimate_next_run(const std::filesystem::path& root, T& destination,
                                             const std::filesystem::path& record_folder = {}) {
  auto previous = previous_manifest(destination);
  if (!previous) return std::unexpected(std::move(previous.error()));
  const AcknowledgedUploads acknowledged = acknowledged_at(record_folder, root, destination);
  std::uint64_t bytes_to_write = 0;
  {
    // The name key lives only as long as the plan takes.
    const ObjectNaming naming = object_naming_of(destination);
    auto plan =
        plan_uploads(root, destination, *previous ? &**previous : nullptr, naming, &acknowledged);
    if (!plan) return std::unexpected(std::move(plan.error()));
    bytes_to_write = plan->bytes_to_write;
  }
  const std::uint64_t required =
      required_bytes(bytes_to_write, snapshot::probe_database_files(root));
  auto space = space_of(destination);
  if (!space) return std::unexpected(std::move(space.error()));
  return assess(required, *space);
}

}  // namespace backup_run
}  // namespace qm
