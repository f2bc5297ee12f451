// The notebook health commands: `check_notebook_health` runs the database and
// store checks on the open notebook at a quick or full depth and answers a
// report of findings; `repair_notebook` carries out a repair plan (protective
// copy, reference counts, orphan files, vacuum, search-index rebuild) and
// answers what it did and what remains; `health_check` echoes a message.
//
// The two notebook commands hold the NotebookHandle mutex for their whole
// body and take the connection mutex separately for each group of work. They
// run on the blocking pool (the command table says so); nothing here waits
// for it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "api-host/notebook_records.h"
#include "api-host/notebook_state.h"
#include "platform/fs.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/health.h"
#include "svc-file/migrations.h"

namespace qm::health_dispatch {

// The schema version the checks expect: the last migration of this build.
inline constexpr std::uint32_t kExpectedSchemaVersion = migrations::kLatestVersion;

// Whether the repair plan can address a finding of this check.
bool is_repairable(std::string_view check);

// The report of a list of findings, in their order.
HealthReportDto build_report(const health::Findings& findings);

// The search-index step: adds an `fts_index` warning naming the first
// corrupt full-text table, or saying that the index could not be checked.
void check_search_index(const BundleConnection& conn, health::Findings& findings);

// The checks of `check_notebook_health` on an open notebook's connection, with
// the `notebook_health_checked` event. Fails only when the connection cannot
// be locked for the first group of checks.
std::expected<HealthReportDto, std::string> check_connection(const BundleConnection& conn,
                                                             const std::filesystem::path& blobs_dir,
                                                             bool quick);

// The repair of `repair_notebook` on an open notebook, with the
// `notebook_repaired` event. `free_space_fn` reads the free space of the
// database's volume.
std::expected<RepairOutcomeDto, std::string> repair_bundle(
    const BundleConnection& conn, const std::filesystem::path& root, const RepairPlanDto& plan,
    const FreeSpaceFn& free_space_fn = free_space);

// The command handlers. The two notebook commands reach the open notebook
// through the shell argument `app`, after their request.
std::expected<HealthReportDto, std::string> check_notebook_health(
    const CheckNotebookHealthRequest& req, NotebookHandle& handle);
std::expected<RepairOutcomeDto, std::string> repair_notebook(const RepairNotebookRequest& req,
                                                             NotebookHandle& handle);
HealthCheckReply health_check(const HealthCheckRequest& req);

}  // namespace qm::health_dispatch
