// The live database's quick check before a run. The verdict is read here
// rather than through the health checks: the text must be exactly "ok" (in
// any case), and a damaged database's first row goes into the error word for
// word, at its head.
#include <string>

#include "backup/engine/snapshot_checks.h"
#include "backup/objects/errors/backup.h"

namespace qm::snapshot {
namespace snapshot_source_check_detail {

constexpr std::string_view kUntouched =
    ". Nothing was written to the destination and any existing backup was left untouched.";

SvcFileError could_not_run(std::string_view why) {
  return svc_error::BackupSourceIntegrity{
      svc_error::concat("the integrity check could not be run: ", why)};
}

bool is_ok(std::string_view verdict) {
  return verdict.size() == 2 && (verdict[0] == 'o' || verdict[0] == 'O') &&
         (verdict[1] == 'k' || verdict[1] == 'K');
}

}  // namespace snapshot_source_check_detail

SvcResult<void> check_source_integrity(ConnectionGuard& guard) {
  using namespace snapshot_source_check_detail;
  auto stmt = guard.db().prepare("PRAGMA quick_check(1)");
  if (!stmt) return std::unexpected(could_not_run(stmt.error().message));
  auto row = stmt->step();
  if (!row) return std::unexpected(could_not_run(row.error().message));
  if (!*row) return std::unexpected(could_not_run("it gave no result"));
  auto verdict = stmt->checked_text(0);
  if (!verdict) return std::unexpected(could_not_run(verdict.error().message));
  return judge_quick_check(*verdict);
}

SvcResult<void> judge_quick_check(std::string_view first_row) {
  using namespace snapshot_source_check_detail;
  if (is_ok(first_row)) return {};
  return std::unexpected(
      svc_error::BackupSourceIntegrity{svc_error::concat(first_row, kUntouched)});
}

}  // namespace qm::snapshot
