// delete_generation_at: the work of `delete_backup_generation` (its header,
// backup_dispatch_delete.h, says what it does and answers) once the
// destination is open, at an opened destination of any kind. A template
// over the destination, so that its handler and the lease's tests drive it
// over any transport; only they include it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_errors.h"
#include "api-host/backup/backup_lease_refusal.h"
#include "api-host/backup/backup_records.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/destination_lease.h"
#include "backup/engine/generations.h"
#include "backup/engine/reclaim.h"
#include "backup/engine/verify.h"
#include "backup/objects/errors/destination.h"
#include "errors/error.h"
#include "records/reply.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_delete_detail {

// What a deletion came to, the counts uncapped.
struct Deletion {
  ReclaimTally tally;
  bool reclaim_refused_stale_listing = false;
};

using DeletionResult = std::expected<Deletion, BackupCommandError>;

// The generation as messages and events name it.
std::string generation_text(const destination::GenerationId& generation);
SvcResult<void> check_deletable(const std::vector<GenerationSummary>& listed,
                                const destination::GenerationId& generation);
DeletionResult settle(reclaim::GenerationDeleted deleted,
                      const destination::GenerationId& generation, std::string_view destination_id);
void emit_outcome(std::string_view destination_id, std::string_view generation,
                  const DeletionResult& outcome);
GenerationDeletionDto reply_of(const Deletion& deletion);

// Everything done under the lease, through the store that keeps it while
// the reclaim deletes one object after another (hours on a slow line). The
// lease is read once more just before the first write (the manifest's
// delete, then the watermark's lowering): a delete whose lease another run
// took in the meantime writes nothing.
template <class T>
DeletionResult delete_under_lease(LeaseKept<T>& destination,
                                  const destination::GenerationId& generation) {
  generations::ManifestReads reads;  // each manifest fetched once for the whole delete
  auto listed = generations::summarise(destination, reads);
  if (!listed) return std::unexpected(svc_error_text(listed.error()));
  if (auto deletable = check_deletable(*listed, generation); !deletable) {
    return std::unexpected(svc_error_text(deletable.error()));
  }
  if (auto held = destination.lease()->refresh(); !held) {
    return std::unexpected(svc_error_text(held.error()));
  }
  auto deleted = reclaim::delete_generation(destination, generation, reads);
  if (!deleted) return std::unexpected(svc_error_text(deleted.error()));
  return settle(std::move(*deleted), generation, destination_kind::destination_id_of(destination));
}

}  // namespace backup_dispatch_delete_detail

// Deletes `generation` at `destination`, opened and reached through its
// key: the encryption state checked again, the lease taken, the work done
// under it, the lease released, the outcome's event. `timing` is the
// lease's (tests shorten it).
template <class T>
CommandResult<GenerationDeletionDto> delete_generation_at(
    T& destination, const destination::GenerationId& generation, LeaseTiming timing = {}) {
  using namespace backup_dispatch_delete_detail;
  if (auto state = verify::check_encryption_state(destination); !state) {
    return std::unexpected(svc_error_text(state.error()));
  }
  auto lease = take_lease(destination, LeaseWork::frees_space, timing);
  if (!lease)
    return std::unexpected(lease_refusal(destination, lease.error(), kDeletingGeneration));
  LeaseKept<T> kept(destination);
  kept.hold(std::move(*lease));
  const DeletionResult outcome = delete_under_lease<T>(kept, generation);
  kept.release();
  emit_outcome(destination_kind::destination_id_of(destination), generation_text(generation),
               outcome);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return reply_of(*outcome);
}

}  // namespace qm::backup_dispatch
