// The handler of `delete_backup_generation`: one generation removed from a
// destination under its run lease, and the space only it used given back.
//
// Before the lease (nothing changed, no event of the command): a
// generation id that is neither "legacy" nor a UUID, a destination that
// cannot be opened or opens locked, a destination whose encryption state is
// no longer the one it opened in, another run's live lease, a full
// destination (a folder that has no reserve left to give way for the
// lease, a host out of room: step "destination_space", its text saying
// that a delete first writes its lease there, and the room that needs:
// backup_lease_refusal.h). Under the lease
// a generation that is not among the readable ones, or is its notebook's
// only readable one there, is refused; otherwise every manifest is read
// and the live keys collected, the manifest deleted, the watermark lowered
// to the generations listed after it and the orphans reclaimed
// (reclaim::delete_generation). A failure before the manifest's delete
// leaves the generation and the watermark in place; one after it answers
// an error whose message says the generation was deleted, what stopped (the
// watermark's lowering, and with it the reclaim; or the reclaim) and why,
// and the failure event carries that message. A reclaim
// refused for an incomplete listing is a deletion done, flagged in the
// reply and emitted as `backup_reclaim_refused` (site "delete_generation",
// empty run id). Every outcome under the lease releases it, then emits
// `backup_generation_deleted` or `backup_generation_delete_failed`. Takes
// only the backup session: the open notebook is neither read nor locked.
// delete_generation_at is the command's work once the destination is open,
// at an opened destination of any kind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api-host/backup/backup_command_parts.h"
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

std::expected<GenerationDeletionDto, BackupCommandError> delete_backup_generation(
    const GenerationRequest& req, BackupCommandParts& parts);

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

// Everything done under the lease. The lease is read once more just before
// the first write (the manifest's delete, then the watermark's lowering): a
// delete whose lease another run took in the meantime writes nothing.
template <class T>
DeletionResult delete_under_lease(T& destination, const destination::GenerationId& generation,
                                  DestinationLease<T>& lease) {
  auto listed = generations::summarise(destination);
  if (!listed) return std::unexpected(svc_error_text(listed.error()));
  if (auto deletable = check_deletable(*listed, generation); !deletable) {
    return std::unexpected(svc_error_text(deletable.error()));
  }
  if (auto held = lease.refresh(); !held) return std::unexpected(svc_error_text(held.error()));
  auto deleted = reclaim::delete_generation(destination, generation);
  if (!deleted) return std::unexpected(svc_error_text(deleted.error()));
  return settle(std::move(*deleted), generation, destination_kind::destination_id_of(destination));
}

}  // namespace backup_dispatch_delete_detail

// Deletes `generation` at `destination`, opened and reached through its
// key: the encryption state checked again, the lease taken, the work done
// under it, the lease released, the outcome's event.
template <class T>
CommandResult<GenerationDeletionDto> delete_generation_at(
    T& destination, const destination::GenerationId& generation) {
  using namespace backup_dispatch_delete_detail;
  if (auto state = verify::check_encryption_state(destination); !state) {
    return std::unexpected(svc_error_text(state.error()));
  }
  auto lease = take_lease(destination, LeaseWork::frees_space);
  if (!lease)
    return std::unexpected(lease_refusal(destination, lease.error(), kDeletingGeneration));
  const DeletionResult outcome = delete_under_lease(destination, generation, *lease);
  lease->release();
  emit_outcome(destination_kind::destination_id_of(destination), generation_text(generation),
               outcome);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return reply_of(*outcome);
}

}  // namespace qm::backup_dispatch
