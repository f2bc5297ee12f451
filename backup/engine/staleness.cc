// The oldest unbacked change and the assessment built on it. Every table that
// has an `updated_at` column takes part, whatever the schema version made it,
// so a table added later is measured without a change here.
#include "backup/engine/staleness.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace qm::staleness {
namespace staleness_detail {

constexpr std::string_view kSearchIndexPrefix = "search_index";

// The `Sqlite` error of one stage: "staleness: <stage>: <SQLite's text>".
SvcFileError failed(std::string_view stage, const sqlite::Error& e) {
  return sqlite_error(e, svc_error::concat("staleness: ", stage, ": "));
}

// Every table's name, in the order the schema lists them.
SvcResult<std::vector<std::string>> table_names(sqlite::Database& db) {
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!stmt) return std::unexpected(failed("list tables", stmt.error()));
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(failed("read tables", row.error()));
    if (!*row) return names;
    auto name = stmt->checked_text(0);
    if (!name) return std::unexpected(failed("table name", name.error()));
    names.emplace_back(*name);
  }
}

// Whether `table` has a column named exactly "updated_at"; a column row that
// cannot be read is passed over.
SvcResult<bool> has_updated_at(sqlite::Database& db, const std::string& table) {
  auto stmt = db.prepare("PRAGMA table_info(" + sqlite::quote_identifier(table) + ")");
  if (!stmt) return std::unexpected(failed("table_info", stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(failed("columns", row.error()));
    if (!*row) return false;
    auto column = stmt->checked_text(1);
    if (column && *column == "updated_at") return true;
  }
}

// The tables measured, in ascending byte order of their names.
SvcResult<std::vector<std::string>> measured_tables(sqlite::Database& db) {
  auto names = table_names(db);
  if (!names) return names;
  std::vector<std::string> measured;
  for (std::string& name : *names) {
    if (name.starts_with(kSearchIndexPrefix)) continue;
    auto qualifies = has_updated_at(db, name);
    if (!qualifies) return std::unexpected(std::move(qualifies.error()));
    if (*qualifies) measured.push_back(std::move(name));
  }
  std::ranges::sort(measured);
  return measured;
}

// The smallest `updated_at` of `table` above `after`, or none.
SvcResult<std::optional<std::int64_t>> oldest_in(sqlite::Database& db, const std::string& table,
                                                 std::int64_t after) {
  const std::string stage = "min(" + table + ")";
  auto stmt = db.prepare("SELECT MIN(updated_at) FROM " + sqlite::quote_identifier(table) +
                         " WHERE updated_at > ?1");
  if (!stmt) return std::unexpected(failed(stage, stmt.error()));
  stmt->bind(1, after);
  auto row = stmt->step();
  if (!row) return std::unexpected(failed(stage, row.error()));
  if (!*row || stmt->is_null(0)) return std::nullopt;
  return stmt->int64(0);
}

}  // namespace staleness_detail

std::optional<std::int64_t> newest_backup_of(
    std::span<const destination::ListedGeneration> generations, std::string_view notebook_id) {
  std::optional<std::int64_t> newest;
  for (const destination::ListedGeneration& generation : generations) {
    const destination::BackupManifest& manifest = generation.manifest;
    if (manifest.notebook_id != notebook_id) continue;
    if (!newest || manifest.created_at > *newest) newest = manifest.created_at;
  }
  return newest;
}

SvcResult<std::optional<std::int64_t>> oldest_change_since(
    ConnectionGuard& guard, std::optional<std::int64_t> last_backup_at) {
  using namespace staleness_detail;
  sqlite::Database& db = guard.db();
  auto tables = measured_tables(db);
  if (!tables) return std::unexpected(std::move(tables.error()));
  const std::int64_t after = last_backup_at.value_or(std::numeric_limits<std::int64_t>::min());
  std::optional<std::int64_t> oldest;
  for (const std::string& table : *tables) {
    auto found = oldest_in(db, table, after);
    if (!found) return found;
    if (*found && (!oldest || **found < *oldest)) oldest = *found;
  }
  return oldest;
}

std::uint32_t age_in_days(std::int64_t now, std::int64_t change) {
  std::int64_t seconds = 0;
  if (__builtin_sub_overflow(now, change, &seconds)) {
    // Only a change far in the past overflows upwards; far ahead is age 0.
    return change < 0 ? std::numeric_limits<std::uint32_t>::max() : 0;
  }
  if (seconds <= 0) return 0;
  const std::int64_t days = seconds / kSecondsPerDay;
  return days > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(days);
}

SvcResult<BackupStaleness> assess(ConnectionGuard& guard, bool destination_known,
                                  std::optional<std::int64_t> last_backup_at, bool from_cache,
                                  std::int64_t now) {
  BackupStaleness answer;
  answer.from_cache = from_cache;
  answer.threshold_days = kThresholdDays;
  if (!destination_known) return answer;  // NoDestination: even a known time stays unsaid

  std::optional<double> last;
  if (last_backup_at) last = static_cast<double>(*last_backup_at);
  if (last_backup_at && *last_backup_at > now) {
    answer.state = StalenessState::ClockUnusable;
    answer.last_backup_at = last;
    answer.signal = true;
    return answer;
  }

  auto change = oldest_change_since(guard, last_backup_at);
  if (!change) return std::unexpected(std::move(change.error()));
  if (*change) {
    const std::uint32_t days = age_in_days(now, **change);
    answer.oldest_unbacked_change_days = days;
    answer.signal = days >= kThresholdDays;
  }
  answer.last_backup_at = last;
  if (!last_backup_at) {
    answer.state = StalenessState::NeverBackedUp;
  } else {
    answer.state = *change ? StalenessState::Stale : StalenessState::UpToDate;
  }
  return answer;
}

}  // namespace qm::staleness
