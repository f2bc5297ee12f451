// The lifecycle commands of the canvas family: archiving a canvas with a
// reason (and, for "other", a note) and bringing it back.
#include <optional>
#include <string_view>

#include "api-host/instance_dispatch.h"
#include "api-host/notebook_guard.h"
#include "svc-file/instances_lifecycle.h"
#include "svc-file/lifecycle.h"
#include "toolkit/audit_emit.h"

namespace qm::instance_dispatch {
namespace instance_dispatch_lifecycle_detail {

// Audits a failed lifecycle command and answers its message.
std::unexpected<std::string> reject(std::string_view reason, std::string message) {
  audit_emit::emit_failure(kMutationFailedTarget, "instance_rejected", {{"reason", reason}});
  return std::unexpected(std::move(message));
}

// A store result answered as the canvas's reply form or as its failure.
std::expected<CanvasInstanceDto, std::string> answer(SvcResult<CanvasInstance> changed) {
  if (!changed) {
    command_failure::CommandFailure failure = error_reply(changed.error());
    return reject(failure.reason, std::move(failure.message));
  }
  return instance_reply(*changed);
}

std::optional<std::string_view> note_of(const ArchiveInstanceRequest& req) {
  if (!req.note) return std::nullopt;
  return *req.note;
}

}  // namespace instance_dispatch_lifecycle_detail

std::expected<CanvasInstanceDto, std::string> archive_instance(NotebookHandle& handle,
                                                               const ArchiveInstanceRequest& req) {
  using namespace instance_dispatch_lifecycle_detail;
  const std::optional<ArchiveReason> reason = ArchiveReason::from_word(req.reason);
  if (!reason) return reject("invalid_lifecycle", "invalid archive reason");
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        return answer(instances::archive_instance(conn, req.id, *reason, note_of(req)));
      });
}

std::expected<CanvasInstanceDto, std::string> retrieve_instance(
    NotebookHandle& handle, const RetrieveInstanceRequest& req) {
  using namespace instance_dispatch_lifecycle_detail;
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        return answer(instances::retrieve_instance(conn, req.id));
      });
}

}  // namespace qm::instance_dispatch
