// The request and reply records of the backup and restore commands, with
// their JSON field names in declaration order. The failure of every
// backup-family command is in backup_command_error.h; the encryption
// commands' records are in encryption_records.h, the rollback copies' in rollback_records.h and the
// saved destinations' in destination_records.h; the staleness reply is the
// engine's own BackupStaleness (backup/engine/staleness.h). Sizes are bytes
// written as floats; times are Unix seconds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/backup/backup_command_error.h"
#include "backup/destination/destination_ref.h"
#include "backup/engine/space_verdict.h"
#include "records/record.h"

namespace qm {

// --- requests ---------------------------------------------------------------

// The `req` of `back_up_now`, `verify_backup`, `list_backup_generations`
// and `backup_encryption_state`.
struct BackupRequest {
  DestinationRef destination;
  static constexpr auto kRecord = records::record<BackupRequest>(
      "BackupRequest", records::field("destination", &BackupRequest::destination));
};

// The `req` of `delete_backup_generation` and `verify_backup_generation`.
struct GenerationRequest {
  DestinationRef destination;
  std::string generation_id;
  static constexpr auto kRecord = records::record<GenerationRequest>(
      "GenerationRequest", records::field("destination", &GenerationRequest::destination),
      records::field("generation_id", &GenerationRequest::generation_id));
};

// The `req` of `restore_backup_generation`: the new notebook folder is
// `folder_name` made inside `into_parent_dir`.
struct RestoreRequest {
  DestinationRef destination;
  std::string generation_id;
  std::string into_parent_dir;
  std::string folder_name;
  static constexpr auto kRecord = records::record<RestoreRequest>(
      "RestoreRequest", records::field("destination", &RestoreRequest::destination),
      records::field("generation_id", &RestoreRequest::generation_id),
      records::field("into_parent_dir", &RestoreRequest::into_parent_dir),
      records::field("folder_name", &RestoreRequest::folder_name));
};

// The `req` of `reconcile_reclaim_mark`.
struct ReconcileReclaimRequest {
  DestinationRef destination;
  bool listing_asserted_complete = false;
  static constexpr auto kRecord = records::record<ReconcileReclaimRequest>(
      "ReconcileReclaimRequest",
      records::field("destination", &ReconcileReclaimRequest::destination),
      records::field("listing_asserted_complete",
                     &ReconcileReclaimRequest::listing_asserted_complete));
};

// --- replies ------------------------------------------------------------------

// The reply of both verifications.
struct VerifyReportDto {
  std::string notebook_id;
  std::uint32_t entries_checked = 0;
  bool snapshot_rehashed = false;
  bool every_entry_rehashed = false;
  static constexpr auto kRecord = records::record<VerifyReportDto>(
      "VerifyReportDto", records::field("notebook_id", &VerifyReportDto::notebook_id),
      records::field("entries_checked", &VerifyReportDto::entries_checked),
      records::field("snapshot_rehashed", &VerifyReportDto::snapshot_rehashed),
      records::field("every_entry_rehashed", &VerifyReportDto::every_entry_rehashed));
};

// The reply of `back_up_now`.
struct BackupRunDto {
  std::string run_id;
  std::string destination_id;
  std::string notebook_id;
  std::uint32_t objects_written = 0;
  std::uint32_t objects_skipped = 0;
  double bytes_written = 0.0;
  std::uint32_t reclaimed = 0;
  bool encrypted = false;
  bool reclaim_refused_stale_listing = false;
  static constexpr auto kRecord = records::record<BackupRunDto>(
      "BackupRunDto", records::field("run_id", &BackupRunDto::run_id),
      records::field("destination_id", &BackupRunDto::destination_id),
      records::field("notebook_id", &BackupRunDto::notebook_id),
      records::field("objects_written", &BackupRunDto::objects_written),
      records::field("objects_skipped", &BackupRunDto::objects_skipped),
      records::field("bytes_written", &BackupRunDto::bytes_written),
      records::field("reclaimed", &BackupRunDto::reclaimed),
      records::field("encrypted", &BackupRunDto::encrypted),
      records::field("reclaim_refused_stale_listing",
                     &BackupRunDto::reclaim_refused_stale_listing));
};

// The reply of `delete_backup_generation`.
struct GenerationDeletionDto {
  std::uint32_t objects_removed = 0;
  double bytes_reclaimed = 0.0;
  std::uint32_t objects_unmeasured = 0;
  bool reclaim_refused_stale_listing = false;
  static constexpr auto kRecord = records::record<GenerationDeletionDto>(
      "GenerationDeletionDto",
      records::field("objects_removed", &GenerationDeletionDto::objects_removed),
      records::field("bytes_reclaimed", &GenerationDeletionDto::bytes_reclaimed),
      records::field("objects_unmeasured", &GenerationDeletionDto::objects_unmeasured),
      records::field("reclaim_refused_stale_listing",
                     &GenerationDeletionDto::reclaim_refused_stale_listing));
};

// One backup generation as the front end lists it.
struct GenerationDto {
  std::string id;
  std::string notebook_id;
  std::optional<std::string> notebook_title;
  double created_at = 0.0;
  double apparent_size = 0.0;
  double reclaimable_size = 0.0;
  bool is_legacy = false;
  static constexpr auto kRecord = records::record<GenerationDto>(
      "GenerationDto", records::field("id", &GenerationDto::id),
      records::field("notebook_id", &GenerationDto::notebook_id),
      records::optional("notebook_title", &GenerationDto::notebook_title),
      records::field("created_at", &GenerationDto::created_at),
      records::field("apparent_size", &GenerationDto::apparent_size),
      records::field("reclaimable_size", &GenerationDto::reclaimable_size),
      records::field("is_legacy", &GenerationDto::is_legacy));
};

// The generations of notebooks other than the open one, summed up.
struct OtherNotebooksDto {
  std::vector<GenerationDto> generations;
  std::uint32_t generation_count = 0;
  double disk_size = 0.0;
  static constexpr auto kRecord = records::record<OtherNotebooksDto>(
      "OtherNotebooksDto", records::field("generations", &OtherNotebooksDto::generations),
      records::field("generation_count", &OtherNotebooksDto::generation_count),
      records::field("disk_size", &OtherNotebooksDto::disk_size));
};

// Whether the destination has room for the next run: the engine's verdict
// (backup/engine/space_verdict.h), written with its words.
constexpr std::array<std::string_view, 3> record_words(SpaceVerdict verdict) {
  return enum_words(verdict);
}

struct SpaceEstimateDto {
  std::optional<double> available;  // none when the free space is unknown
  double required_for_next_run = 0.0;
  SpaceVerdict sufficient = SpaceVerdict::unknown;
  double reserved = 0.0;
  static constexpr auto kRecord = records::record<SpaceEstimateDto>(
      "SpaceEstimateDto", records::optional("available", &SpaceEstimateDto::available),
      records::field("required_for_next_run", &SpaceEstimateDto::required_for_next_run),
      records::field("sufficient", &SpaceEstimateDto::sufficient),
      records::field("reserved", &SpaceEstimateDto::reserved));
};

// A generation that could not be read, and why.
struct UnreadableGenerationDto {
  std::string id;
  std::string reason;
  static constexpr auto kRecord = records::record<UnreadableGenerationDto>(
      "UnreadableGenerationDto", records::field("id", &UnreadableGenerationDto::id),
      records::field("reason", &UnreadableGenerationDto::reason));
};

// The reply of `list_backup_generations`.
struct GenerationListDto {
  std::vector<GenerationDto> generations;
  OtherNotebooksDto other_notebooks;
  bool scoped_to_open_notebook = false;
  std::optional<SpaceEstimateDto> space;
  std::vector<UnreadableGenerationDto> unreadable;
  bool encrypted = false;
  static constexpr auto kRecord = records::record<GenerationListDto>(
      "GenerationListDto", records::field("generations", &GenerationListDto::generations),
      records::field("other_notebooks", &GenerationListDto::other_notebooks),
      records::field("scoped_to_open_notebook", &GenerationListDto::scoped_to_open_notebook),
      records::optional("space", &GenerationListDto::space),
      records::field("unreadable", &GenerationListDto::unreadable),
      records::field("encrypted", &GenerationListDto::encrypted));
};

// The reply of `reconcile_reclaim_mark`: the reclaim mark before and after
// its rebuild, and what the listing observed.
struct ReclaimMarkRebuildDto {
  double before_highest_reserved = 0.0;
  double before_highest_committed = 0.0;
  double before_live_committed = 0.0;
  double after_highest_reserved = 0.0;
  double after_highest_committed = 0.0;
  double after_live_committed = 0.0;
  double observed_highest = 0.0;
  double observed_count = 0.0;
  static constexpr auto kRecord = records::record<ReclaimMarkRebuildDto>(
      "ReclaimMarkRebuildDto",
      records::field("before_highest_reserved", &ReclaimMarkRebuildDto::before_highest_reserved),
      records::field("before_highest_committed", &ReclaimMarkRebuildDto::before_highest_committed),
      records::field("before_live_committed", &ReclaimMarkRebuildDto::before_live_committed),
      records::field("after_highest_reserved", &ReclaimMarkRebuildDto::after_highest_reserved),
      records::field("after_highest_committed", &ReclaimMarkRebuildDto::after_highest_committed),
      records::field("after_live_committed", &ReclaimMarkRebuildDto::after_live_committed),
      records::field("observed_highest", &ReclaimMarkRebuildDto::observed_highest),
      records::field("observed_count", &ReclaimMarkRebuildDto::observed_count));
};

// The reply of `restore_backup_generation`.
struct RestoreOutcomeDto {
  std::string restored_path;
  double entries_restored = 0.0;
  std::string notebook_id;
  bool encrypted = false;
  static constexpr auto kRecord = records::record<RestoreOutcomeDto>(
      "RestoreOutcomeDto", records::field("restored_path", &RestoreOutcomeDto::restored_path),
      records::field("entries_restored", &RestoreOutcomeDto::entries_restored),
      records::field("notebook_id", &RestoreOutcomeDto::notebook_id),
      records::field("encrypted", &RestoreOutcomeDto::encrypted));
};

}  // namespace qm
