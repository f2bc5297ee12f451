#include "api-host/backup/backup_dispatch_verify.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_errors.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/verify.h"
#include "records/count_field.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_verify_detail {

using Reply = std::expected<VerifyReportDto, BackupCommandError>;

// The reply of a verified generation; entries above 2^32 - 1 are capped.
VerifyReportDto verify_report_dto(const VerifyReport& report) {
  return {report.notebook_id, records::count_field(report.entries_checked), true, false};
}

// Opens the destination for "verify" and verifies `choice` there; a locked
// destination is refused before any generation is read. The opened
// destination (and a sealed one's key) is dropped before the reply.
Reply verify_at(BackupCommandParts& parts, const DestinationRef& destination,
                const verify::GenerationChoice& choice) {
  auto opened = open_for(parts, destination, destination_operation::kVerify);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return with_key<VerifyReportDto>(*opened, [&choice](auto& transport) -> Reply {
    auto verified = verify::verify_destination(transport, choice);
    if (!verified) return std::unexpected(svc_error_text(verified.error()));
    return verify_report_dto(*verified);
  });
}

}  // namespace backup_dispatch_verify_detail

using namespace backup_dispatch_verify_detail;

std::expected<VerifyReportDto, BackupCommandError> verify_backup(const BackupRequest& req,
                                                                 BackupCommandParts& parts) {
  return verify_at(parts, req.destination, std::nullopt);
}

std::expected<VerifyReportDto, BackupCommandError> verify_backup_generation(
    const GenerationRequest& req, BackupCommandParts& parts) {
  auto generation = destination::parse_generation_id(req.generation_id);
  if (!generation) return std::unexpected(svc_error_text(generation.error()));
  return verify_at(parts, req.destination, verify::GenerationChoice(std::move(*generation)));
}

}  // namespace qm::backup_dispatch
