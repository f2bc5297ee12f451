// How long the open notebook's changes have waited for a backup: the time
// of a notebook's newest backup among a destination's generations, the
// oldest change in its database newer than that, and the assessment that
// turns them and the current time into a `BackupStaleness` — one of six
// states, the age in whole days of the oldest unbacked change, and whether
// the front end should warn (from 7 days on).
//
// Times are Unix seconds; a day is 86400 seconds. The caller reads the
// current time (platform/clock.h) and holds the connection lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "backup/destination/backup_manifest.h"
#include "errors/error.h"
#include "platform/enum_words.h"
#include "records/record.h"
#include "svc-file/bundle_connection.h"

namespace qm {

enum class StalenessState : std::uint8_t {
  NoDestination,  // no destination is known for the notebook
  NeverBackedUp,  // a destination is known, but no backup time of this notebook
  UpToDate,       // nothing changed after the last backup
  Stale,          // some change is newer than the last backup
  ClockUnusable,  // the last backup lies after this computer's current time
  Locked,         // generations exist, none readable here (the command decides)
};

// The words the reply writes, also the debug form.
constexpr std::array<std::string_view, 6> record_words(StalenessState) {
  return {"no_destination", "never_backed_up", "up_to_date", "stale", "clock_unusable", "locked"};
}

// The answer of the staleness command, its reply as its record writes it.
struct BackupStaleness {
  StalenessState state = StalenessState::NoDestination;
  // A whole number of seconds, written as a JSON number with a fraction.
  std::optional<double> last_backup_at;
  std::optional<std::uint32_t> oldest_unbacked_change_days;
  bool from_cache = false;  // the time came from the application's history
  bool signal = false;      // the front end should warn
  std::uint32_t threshold_days = 7;
  friend bool operator==(const BackupStaleness&, const BackupStaleness&) = default;

  static constexpr auto kRecord = records::record<BackupStaleness>(
      "BackupStaleness", records::field("state", &BackupStaleness::state),
      records::optional("last_backup_at", &BackupStaleness::last_backup_at),
      records::optional("oldest_unbacked_change_days",
                        &BackupStaleness::oldest_unbacked_change_days),
      records::field("from_cache", &BackupStaleness::from_cache),
      records::field("signal", &BackupStaleness::signal),
      records::field("threshold_days", &BackupStaleness::threshold_days));
};

namespace staleness {

inline constexpr std::uint32_t kThresholdDays = 7;
inline constexpr std::int64_t kSecondsPerDay = 86'400;

// The greatest `created_at` among the generations whose manifest names
// `notebook_id` (byte for byte), the legacy generation included; none when
// no generation is this notebook's.
std::optional<std::int64_t> newest_backup_of(
    std::span<const destination::ListedGeneration> generations, std::string_view notebook_id);

// The smallest `updated_at` newer than `last_backup_at` (any value at all
// when there is none) over every table with a column of that name, except
// those whose names begin with "search_index" (the search index's own,
// rebuilt from the rest). Names are quoted, so a table of any name is
// measured and none can change the SQL. Failures are `Sqlite`, "staleness:
// <stage>: <SQLite's text>"; one failing table fails the whole answer.
SvcResult<std::optional<std::int64_t>> oldest_change_since(
    ConnectionGuard& guard, std::optional<std::int64_t> last_backup_at);

// Whole days from `change` to `now`: 0 when the change lies ahead, at most
// 4294967295.
std::uint32_t age_in_days(std::int64_t now, std::int64_t change);

// The assessment. Without a known destination, or with a last backup after
// `now`, no statement runs. `from_cache` is passed through.
SvcResult<BackupStaleness> assess(ConnectionGuard& guard, bool destination_known,
                                  std::optional<std::int64_t> last_backup_at, bool from_cache,
                                  std::int64_t now);

}  // namespace staleness
}  // namespace qm
