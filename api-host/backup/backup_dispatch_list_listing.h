// The listing of list_generations over one opened transport, written once
// for every kind (folder, object store, paired host; plain, sealed, or the
// plain transport of a locked destination), and what it is built from.
// Tests drive it over a transport of their own making (an injected
// free-space query, a reserve of a chosen size).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "api-host/backup/backup_records.h"
#include "backup/engine/generations.h"
#include "backup/engine/upload_estimate.h"
#include "backup/format/encryption_declaration.h"
#include "errors/error.h"

namespace qm::backup_dispatch {

// The open notebook the listing is scoped to: its bundle folder and id,
// and where this computer records the uploads its runs had acknowledged
// (backup/engine/upload_record.h; empty: nowhere).
struct NotebookScope {
  std::filesystem::path root;
  std::string notebook_id;
  std::filesystem::path upload_records;
};

// The reply from its parts: `listing` split by `scope` (none: every
// generation is another notebook's), sized, ordered newest first, and the
// next run's `estimate` (present exactly when a notebook is open). Fails
// only when a manifest's keys cannot be formed while sizing.
SvcResult<GenerationListDto> listing_reply(GenerationListing listing,
                                           const std::optional<NotebookScope>& scope,
                                           const std::optional<NextRunEstimate>& estimate,
                                           bool encrypted);

// Lists `destination`, estimates the next run of the scoped notebook and
// reads the encryption declaration (an unreadable one counts as none). The
// listing's, the estimate's and the sizing's errors fail it.
template <BackupTransport T>
SvcResult<GenerationListDto> list_destination(T& destination,
                                              const std::optional<NotebookScope>& scope) {
  auto listing = generations::list_with_unreadable(destination);
  if (!listing) return std::unexpected(std::move(listing.error()));
  std::optional<NextRunEstimate> estimate;
  if (scope) {
    auto estimated = backup_run::estimate_next_run(scope->root, destination, scope->upload_records);
    if (!estimated) return std::unexpected(std::move(estimated.error()));
    estimate = *estimated;
  }
  auto declaration = EncryptionDeclaration::read(destination);
  const bool encrypted = declaration && declaration->has_value();
  return listing_reply(std::move(*listing), scope, estimate, encrypted);
}

}  // namespace qm::backup_dispatch
