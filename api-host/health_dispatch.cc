#include "api-host/health_dispatch.h"

#include <utility>
#include <variant>

#include "api-host/command_failure.h"
#include "api-host/notebook_guard.h"
#include "api-host/search_sync.h"
#include "svc-file/bundle.h"
#include "svc-file/health_repair.h"
#include "toolkit/audit_emit.h"

namespace qm::health_dispatch {
namespace health_dispatch_detail {

namespace fs = std::filesystem;

std::size_t critical_count(const health::Findings& findings) {
  std::size_t n = 0;
  for (const HealthFinding& f : findings) n += f.critical ? 1 : 0;
  return n;
}

// The check names of all findings in order, joined by ",".
std::string check_names(const health::Findings& findings) {
  std::string out;
  for (const HealthFinding& f : findings) {
    if (!out.empty()) out += ',';
    out += f.check;
  }
  return out;
}

// The report of the re-check after a repair: every check, then the search
// index when nothing critical turned up.
HealthReportDto recheck(const BundleConnection& conn, const fs::path& blobs_dir) {
  health::Findings findings = health::run_checks(conn, blobs_dir, kExpectedSchemaVersion);
  if (!health::first_critical(findings)) check_search_index(conn, findings);
  return build_report(findings);
}

// Fills the outcome's fields from what `health::repair` answered.
struct OutcomeWriter {
  RepairOutcomeDto& dto;

  void operator()(const RepairCompleted& done) const {
    dto.detail = "the repair completed";
    dto.backup_bytes = static_cast<double>(done.backup_bytes);
    dto.refcounts_corrected = static_cast<double>(done.refcounts_corrected);
    dto.orphan_files_removed = static_cast<double>(done.orphan_files_removed);
    dto.vacuumed = done.vacuumed;
  }
  void operator()(const repair_refused::IntegrityFailure& refused) const {
    dto.refused = "integrity_failure";
    dto.detail = refused.detail +
                 ". This cannot be repaired in place \u2014 restore this notebook from a backup.";
  }
  void operator()(const repair_refused::BackupFailed&) const {
    // The cause stays in the bundle store's own events.
    dto.refused = "backup_failed";
    dto.detail = "a protective copy could not be made, so nothing was changed";
  }
  void operator()(const repair_refused::InsufficientSpace& refused) const {
    dto.refused = "insufficient_space";
    dto.detail = "there is not enough free space to reorganise this notebook safely";
    dto.required_bytes = static_cast<double>(refused.required_bytes);
    dto.available_bytes = static_cast<double>(refused.available_bytes);
  }
};

// The failure texts of the two notebook commands: a service error is never
// passed on, the front end gets the step that failed.
constexpr command_failure::FailureTable kCheckFailures{
    {}, {"internal", command_failure::sentence("internal: the notebook could not be checked")}};
constexpr command_failure::FailureTable kRepairFailures{
    {}, {"internal", command_failure::sentence("internal: the repair could not be run")}};

}  // namespace health_dispatch_detail

bool is_repairable(std::string_view check) {
  return check == health::kCheckBlobRefcount || check == health::kCheckBlobOrphanFile ||
         check == health::kCheckFtsIndex;
}

HealthReportDto build_report(const health::Findings& findings) {
  HealthReportDto report;
  report.findings.reserve(findings.size());
  for (const HealthFinding& f : findings) {
    report.findings.push_back({std::string(f.check), f.critical ? "critical" : "warning", f.detail,
                               is_repairable(f.check)});
    report.has_critical = report.has_critical || f.critical;
  }
  return report;
}

void check_search_index(const BundleConnection& conn, health::Findings& findings) {
  auto corrupt = search_sync::check_fts_integrity(conn);
  if (!corrupt) {
    findings.push_back({health::kCheckFtsIndex, "the search index could not be checked", false});
  } else if (*corrupt) {
    findings.push_back({health::kCheckFtsIndex,
                        "the search index (" + **corrupt +
                            ") is out of step with the notebook, so some content will not be "
                            "found by search until it is rebuilt",
                        false});
  }
}

std::expected<HealthReportDto, std::string> check_connection(const BundleConnection& conn,
                                                             const std::filesystem::path& blobs_dir,
                                                             bool quick) {
  using namespace health_dispatch_detail;
  health::Findings findings;
  {
    auto guard = bundle::lock_connection(conn);
    if (!guard) {
      return std::unexpected(command_failure::failure_message(guard.error(), kCheckFailures));
    }
    health::check_database(guard->db(), !quick, kExpectedSchemaVersion, findings);
  }
  if (!quick && !health::first_critical(findings)) {
    // A failed lock here skips the blob audit without a finding.
    if (auto guard = bundle::lock_connection(conn)) {
      health::audit_blobs(guard->db(), blobs_dir, findings);
    }
    check_search_index(conn, findings);
  }
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "notebook_health_checked",
                           {{"depth", quick ? "quick" : "full"},
                            {"findings", findings.size()},
                            {"critical", critical_count(findings)},
                            {"checks", check_names(findings)}});
  return build_report(findings);
}

std::expected<RepairOutcomeDto, std::string> repair_bundle(const BundleConnection& conn,
                                                           const std::filesystem::path& root,
                                                           const RepairPlanDto& plan,
                                                           const FreeSpaceFn& free_space_fn) {
  using namespace health_dispatch_detail;
  const RepairPaths paths{
      .database = root / bundle::kDatabaseFileName,
      .blobs_root = bundle::blobs_dir(root),
      .backup = root / health::kRepairBackupName,
  };
  auto outcome = health::repair(conn, paths, kExpectedSchemaVersion,
                                {plan.recompute_refcounts, plan.remove_orphan_files, plan.vacuum},
                                system_clock(), free_space_fn);
  if (!outcome) {
    return std::unexpected(command_failure::failure_message(outcome.error(), kRepairFailures));
  }

  RepairOutcomeDto dto;
  std::visit(OutcomeWriter{dto}, *outcome);
  const RepairCompleted* done = std::get_if<RepairCompleted>(&*outcome);
  if (done && plan.rebuild_search_index) {
    // A failed rebuild is reported by the flag alone.
    dto.search_index_rebuilt = search_sync::rebuild_fts_tables(conn).has_value();
  }
  dto.remaining = recheck(conn, paths.blobs_root);
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "notebook_repaired",
                           {{"refused", dto.refused.value_or("none")},
                            {"refcounts", done ? done->refcounts_corrected : 0},
                            {"orphans", done ? done->orphan_files_removed : 0},
                            {"vacuumed", dto.vacuumed},
                            {"search_rebuilt", dto.search_index_rebuilt},
                            {"remaining", dto.remaining.findings.size()}});
  return dto;
}

std::expected<HealthReportDto, std::string> check_notebook_health(
    const CheckNotebookHealthRequest& req, NotebookHandle& handle) {
  const bool quick = req.quick.value_or(false);  // none asks for a full check
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle& notebook, const BundleConnection& conn) {
        return check_connection(conn, notebook.blobs_dir(), quick);
      });
}

std::expected<RepairOutcomeDto, std::string> repair_notebook(const RepairNotebookRequest& req,
                                                             NotebookHandle& handle) {
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle& notebook, const BundleConnection& conn) {
        return repair_bundle(conn, notebook.root(), req.plan);
      });
}

HealthCheckReply health_check(const HealthCheckRequest& req) {
  return {"ok", "echo: " + req.message};
}

}  // namespace qm::health_dispatch
