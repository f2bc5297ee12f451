// Errors of backup runs and what they leave behind: the run's steps and
// checks, manifests, generations, restores and the reclaim of unused
// objects. BackupIo, which the notebook layer raises too, is in
// errors/backup_io.h.
#pragma once

#include <cstdint>
#include <string>

#include "errors/backup_io.h"
#include "errors/error.h"

namespace qm::svc_error {

struct BackupSourceIntegrity {
  std::string reason;

  std::string display() const {
    return concat("this notebook failed its integrity check and was not backed up: ", reason);
  }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

struct BackupGateFailed {
  FixedText step;
  std::string reason;

  std::string display() const {
    return concat("backup could not be verified after writing (", step, "): ", reason);
  }
  void debug_fields(DebugFields& out) const { out.field("step", step).field("reason", reason); }
};

// A backup that could not be checked: the work folder `folder` had no room
// for the copy of its snapshot, so nothing was written anywhere.
// `required` is the snapshot's recorded size, `available` the bytes free
// there then, `cause` the file system's words for the failure. (The
// backup run's own check, after writing, answers BackupStoredUnchecked.)
struct BackupVerifyNoRoom {
  std::string folder;
  std::uint64_t required;
  std::uint64_t available;
  std::string cause;

  std::string display() const {
    return concat("the backup could not be verified: the work folder ", folder,
                  " has no room for a copy of its snapshot (", required, " bytes needed, ",
                  available,
                  " available); nothing was written. Free up space there and verify "
                  "again.");
  }
  void debug_fields(DebugFields& out) const {
    out.field("folder", folder)
        .field("required", required)
        .field("available", available)
        .field("cause", cause);
  }
};

// A backup run's generation written whole at the destination and committed,
// whose check after writing could not be made on this computer (no room in
// the work folder for a copy of its snapshot, or the copy not made or
// written): it stays listed and restores, and a verify made later, with
// room, checks it. `reason` says what stopped the check, with the figures
// when it was room.
struct BackupStoredUnchecked {
  std::string generation_id;
  std::string reason;

  std::string display() const {
    return concat(
        "generation ", generation_id,
        " is stored at the destination but could not be checked on this computer: ", reason);
  }
  void debug_fields(DebugFields& out) const {
    out.field("generation_id", generation_id).field("reason", reason);
  }
};

struct BackupManifestMissing {
  std::string display() const {
    return "no generation at that destination carries a complete manifest";
  }
};

struct BackupManifestUnsupported {
  std::uint32_t found;
  std::uint32_t supported;

  std::string display() const {
    return concat("backup manifest format ", found, " is newer than this build supports (",
                  supported, ")");
  }
  void debug_fields(DebugFields& out) const {
    out.field("found", found).field("supported", supported);
  }
};

struct RestoreTargetNotEmpty {
  std::string display() const { return "restore target directory is not empty"; }
};

struct BackupGenerationUnreadable {
  std::string generation_id;
  std::string reason;

  std::string display() const {
    return concat("backup generation '", generation_id, "' cannot be read: ", reason);
  }
  void debug_fields(DebugFields& out) const {
    out.field("generation_id", generation_id).field("reason", reason);
  }
};

struct BackupGenerationIdInvalid {
  FixedText reason;

  std::string display() const {
    return concat("backup generation identifier is invalid: ", reason);
  }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

struct BackupGenerationNotFound {
  std::string generation_id;

  std::string display() const {
    return concat("this destination holds no complete backup generation '", generation_id, "'");
  }
  void debug_fields(DebugFields& out) const { out.field("generation_id", generation_id); }
};

struct BackupLastGeneration {
  std::string generation_id;

  std::string display() const {
    return concat(
        "'", generation_id,
        "' is the only backup of this notebook at this destination and cannot be deleted");
  }
  void debug_fields(DebugFields& out) const { out.field("generation_id", generation_id); }
};

struct BackupReclaimWatermarkInvalid {
  std::string reason;

  std::string display() const {
    return concat("the backup reclaim watermark cannot be read: ", reason);
  }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

struct BackupReclaimWatermarkRegressed {
  std::uint64_t stored_reserved;
  std::uint64_t stored_committed;
  std::uint64_t attempted_reserved;
  std::uint64_t attempted_committed;

  std::string display() const {
    return concat("refusing to lower the backup reclaim watermark: stored ", stored_reserved, "/",
                  stored_committed, ", attempted ", attempted_reserved, "/", attempted_committed);
  }
  void debug_fields(DebugFields& out) const {
    out.field("stored_reserved", stored_reserved)
        .field("stored_committed", stored_committed)
        .field("attempted_reserved", attempted_reserved)
        .field("attempted_committed", attempted_committed);
  }
};

// The text names the counts in another order than the fields are declared.
struct BackupReclaimListingIncomplete {
  std::uint64_t highest_seen;
  std::uint64_t highest_committed;
  std::uint64_t seen_count;
  std::uint64_t live_committed;

  std::string display() const {
    return concat("orphan reclaim refused: the destination listing is incomplete \u2014 it shows ",
                  seen_count, " generation(s) with a highest ordinal of ", highest_seen, ", but ",
                  live_committed, " are live and ", highest_committed, " is the highest committed");
  }
  void debug_fields(DebugFields& out) const {
    out.field("highest_seen", highest_seen)
        .field("highest_committed", highest_committed)
        .field("seen_count", seen_count)
        .field("live_committed", live_committed);
  }
};

}  // namespace qm::svc_error
