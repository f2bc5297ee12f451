// The request and reply records of the notebook family (session, paths,
// health), with their JSON field names in declaration order. Every command
// record of the family lives here; a node row's reply form lives with the row
// (svc-file/node_row_codec.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"
#include "svc-file/node_row.h"
#include "svc-file/node_row_codec.h"

namespace qm {

// --- notebook session -------------------------------------------------------

// The `req` of `open_notebook` and `open_or_create_notebook`: the bundle folder.
struct OpenNotebookRequest {
  std::string path;
  static constexpr auto kRecord = records::record<OpenNotebookRequest>(
      "OpenNotebookRequest", records::field("path", &OpenNotebookRequest::path));
};

// The reply of both open commands: the root rows in sibling order.
struct OpenNotebookDto {
  std::vector<NodeRow> root_nodes;
  static constexpr auto kRecord = records::record<OpenNotebookDto>(
      "OpenNotebookDto", records::field("root_nodes", &OpenNotebookDto::root_nodes));
};

// What the front end reports when the application closes: whether its last
// flush saved everything, how many of its saves failed, and whether the flush
// ran out of time. The `req` of `record_shutdown`; the exit path builds one
// itself.
struct RecordShutdownRequest {
  bool flush_ok = false;
  std::uint32_t failed_stores = 0;
  bool timed_out = false;

  static constexpr auto kRecord = records::record<RecordShutdownRequest>(
      "RecordShutdownRequest", records::field("flush_ok", &RecordShutdownRequest::flush_ok),
      records::field("failed_stores", &RecordShutdownRequest::failed_stores),
      records::field("timed_out", &RecordShutdownRequest::timed_out));
};

// --- notebook paths ---------------------------------------------------------

// One notebook found directly inside a folder.
struct BundleListingEntry {
  std::string name;  // folder name less its ".quillmark" ending
  std::string path;
  std::string notebook_id;
  static constexpr auto kRecord = records::record<BundleListingEntry>(
      "BundleListingEntry", records::field("name", &BundleListingEntry::name),
      records::field("path", &BundleListingEntry::path),
      records::field("notebook_id", &BundleListingEntry::notebook_id));
};

// --- health -----------------------------------------------------------------

struct HealthCheckRequest {
  std::string message;
  static constexpr auto kRecord = records::record<HealthCheckRequest>(
      "HealthCheckRequest", records::field("message", &HealthCheckRequest::message));
};

struct HealthCheckReply {
  std::string status;
  std::string echo;
  static constexpr auto kRecord = records::record<HealthCheckReply>(
      "HealthCheckReply", records::field("status", &HealthCheckReply::status),
      records::field("echo", &HealthCheckReply::echo));
};

// `quick` absent, null or false asks for a full check.
struct CheckNotebookHealthRequest {
  std::optional<bool> quick;
  static constexpr auto kRecord = records::record<CheckNotebookHealthRequest>(
      "CheckNotebookHealthRequest", records::optional("quick", &CheckNotebookHealthRequest::quick));
};

// What the user asked a repair to do; every flag is required.
struct RepairPlanDto {
  bool recompute_refcounts = false;
  bool remove_orphan_files = false;
  bool vacuum = false;
  bool rebuild_search_index = false;
  static constexpr auto kRecord = records::record<RepairPlanDto>(
      "RepairPlanDto", records::field("recompute_refcounts", &RepairPlanDto::recompute_refcounts),
      records::field("remove_orphan_files", &RepairPlanDto::remove_orphan_files),
      records::field("vacuum", &RepairPlanDto::vacuum),
      records::field("rebuild_search_index", &RepairPlanDto::rebuild_search_index));
};

struct RepairNotebookRequest {
  RepairPlanDto plan;
  static constexpr auto kRecord = records::record<RepairNotebookRequest>(
      "RepairNotebookRequest", records::field("plan", &RepairNotebookRequest::plan));
};

struct HealthFindingDto {
  std::string check;
  std::string severity;  // "critical" or "warning"
  std::string detail;
  bool repairable = false;
  static constexpr auto kRecord = records::record<HealthFindingDto>(
      "HealthFindingDto", records::field("check", &HealthFindingDto::check),
      records::field("severity", &HealthFindingDto::severity),
      records::field("detail", &HealthFindingDto::detail),
      records::field("repairable", &HealthFindingDto::repairable));
};

struct HealthReportDto {
  std::vector<HealthFindingDto> findings;
  bool has_critical = false;
  static constexpr auto kRecord = records::record<HealthReportDto>(
      "HealthReportDto", records::field("findings", &HealthReportDto::findings),
      records::field("has_critical", &HealthReportDto::has_critical));
};

// The answer of `repair_notebook`. Counts and sizes travel as doubles.
struct RepairOutcomeDto {
  std::optional<std::string> refused;  // none for a completed repair
  std::string detail;
  double backup_bytes = 0;
  double refcounts_corrected = 0;
  double orphan_files_removed = 0;
  bool vacuumed = false;
  bool search_index_rebuilt = false;
  std::optional<double> required_bytes;   // "insufficient_space" only
  std::optional<double> available_bytes;  // "insufficient_space" only
  HealthReportDto remaining;
  static constexpr auto kRecord = records::record<RepairOutcomeDto>(
      "RepairOutcomeDto", records::optional("refused", &RepairOutcomeDto::refused),
      records::field("detail", &RepairOutcomeDto::detail),
      records::field("backup_bytes", &RepairOutcomeDto::backup_bytes),
      records::field("refcounts_corrected", &RepairOutcomeDto::refcounts_corrected),
      records::field("orphan_files_removed", &RepairOutcomeDto::orphan_files_removed),
      records::field("vacuumed", &RepairOutcomeDto::vacuumed),
      records::field("search_index_rebuilt", &RepairOutcomeDto::search_index_rebuilt),
      records::optional("required_bytes", &RepairOutcomeDto::required_bytes),
      records::optional("available_bytes", &RepairOutcomeDto::available_bytes),
      records::field("remaining", &RepairOutcomeDto::remaining));
};

}  // namespace qm
