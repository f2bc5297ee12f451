#include "api-host/backup/backup_dispatch_verify.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include "api-host/backup/backup_errors.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/verify.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_verify_detail {

using Reply = std::expected<VerifyReportDto, records::BackupCommandError>;

// The reply of a verified generation; entries above 2^32 - 1 are capped.
VerifyReportDto verify_report_dto(const VerifyReport& report) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  return {report.notebook_id, static_cast<std::uint32_t>(std::min(report.entries_checked, kMost)),
          true, false};
}

// The verification over whichever transport opened; a locked destination
// is refused before any generation is read.
template <class T>
Reply verify_access(DestinationAccess<T>& access, const verify::GenerationChoice& choice) {
  return std::visit(
      [&choice](auto& state) -> Reply {
        using State = std::remove_cvref_t<decltype(state)>;
        if constexpr (std::is_same_v<State, typename DestinationAccess<T>::Locked>) {
          return std::unexpected(encryption_dispatch::destination_locked_error(state.reason));
        } else {
          auto verified = verify::verify_destination(state.transport, choice);
          if (!verified) return std::unexpected(svc_error_text(verified.error()));
          return verify_report_dto(*verified);
        }
      },
      access.state);
}

// Opens the destination for "verify" and verifies `choice` there. The
// opened destination (and a sealed one's key) is dropped before the reply.
Reply verify_at(BackupCommandParts& parts, const DestinationRef& destination,
                const verify::GenerationChoice& choice) {
  auto opened = destination_dispatch::open_destination(
      parts.session, destination, destination_operation::kVerify, parts.agent_seams);
  if (!opened) return std::unexpected(svc_error_text(opened.error()));
  return std::visit([&choice](auto& access) { return verify_access(access, choice); }, *opened);
}

}  // namespace backup_dispatch_verify_detail

using namespace backup_dispatch_verify_detail;

std::expected<VerifyReportDto, records::BackupCommandError> verify_backup(
    const BackupRequest& req, BackupCommandParts& parts) {
  return verify_at(parts, req.destination, std::nullopt);
}

std::expected<VerifyReportDto, records::BackupCommandError> verify_backup_generation(
    const GenerationRequest& req, BackupCommandParts& parts) {
  auto generation = destination::parse_generation_id(req.generation_id);
  if (!generation) return std::unexpected(svc_error_text(generation.error()));
  return verify_at(parts, req.destination, verify::GenerationChoice(std::move(*generation)));
}

}  // namespace qm::backup_dispatch
