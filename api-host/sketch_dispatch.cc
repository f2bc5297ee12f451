#include "api-host/sketch_dispatch.h"

#include <utility>

#include "api-host/instance_dispatch.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "svc-file/instances.h"
#include "svc-file/sketch_docs.h"
#include "toolkit/audit_emit.h"

namespace qm::sketch_dispatch {
namespace sketch_dispatch_detail {

using command_failure::CommandFailure;
using command_failure::display_text;
using command_failure::sentence;
using command_failure::when;

constexpr command_failure::FailureRule kRules[] = {
    when<svc_error::NodeNotFound>("page_missing", display_text()),
    when<svc_error::ReadOnlyBundle>("internal", sentence("notebook is open read-only")),
    when<svc_error::UnknownInstanceKind>("unknown_kind", display_text()),
    when<svc_error::InstanceNotFound>("not_found", display_text()),
    when<svc_error::InstanceSourceMissing>("source_missing", display_text()),
};
constexpr command_failure::FailureTable kFailures{
    kRules, command_failure::internal_failure("instance operation")};

constexpr std::string_view kSketchKind = "sketch";

}  // namespace sketch_dispatch_detail

command_failure::CommandFailure error_reply(const SvcFileError& error) {
  using namespace sketch_dispatch_detail;
  return command_failure::describe_failure(error, kFailures);
}

std::unexpected<std::string> reject(const command_failure::CommandFailure& failure) {
  audit_emit::emit_failure(instance_dispatch::kMutationFailedTarget, "instance_rejected",
                           {{"reason", failure.reason}});
  return std::unexpected(failure.message);
}

std::optional<command_failure::CommandFailure> check_new_canvas(std::string_view settings,
                                                                std::int64_t width,
                                                                std::int64_t height) {
  using namespace sketch_dispatch_detail;
  if (settings.size() > instance_dispatch::kSettingsCap) {
    return CommandFailure{"payload_too_large", "instance settings exceed " +
                                                   std::to_string(instance_dispatch::kSettingsCap) +
                                                   " byte cap"};
  }
  if (width < 1 || height < 1) {
    return CommandFailure{"invalid_geometry", "instance width/height must be > 0"};
  }
  return std::nullopt;
}

std::optional<command_failure::CommandFailure> check_document(std::string_view data,
                                                              std::string_view noun) {
  using namespace sketch_dispatch_detail;
  if (data.size() <= kDocumentCap) return std::nullopt;
  return CommandFailure{"payload_too_large", std::string(noun) + " exceeds " +
                                                 std::to_string(kDocumentCap) + " byte cap"};
}

std::expected<CanvasInstanceDto, std::string> create_sketch_instance(
    NotebookHandle& handle, const CreateSketchInstanceRequest& req) {
  using namespace sketch_dispatch_detail;
  if (auto refused =
          check_new_canvas(req.at.settings, req.at.placement.width, req.at.placement.height)) {
    return reject(*refused);
  }
  return with_document_store(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn,
          const BlobStore& blobs) -> std::expected<CanvasInstanceDto, std::string> {
        auto marker = blob_store::put(blobs, sketch_docs::kBlankMarker);
        if (!marker) return reject({"internal", std::string(kBlobStoreFailed)});
        auto created = sketch_docs::create_canvas(
            conn,
            instance_dispatch::placed_instance(req.at, kSketchKind, marker->hash, kSchemaVersion));
        if (!created) return reject(error_reply(created.error()));
        instance_dispatch::audit_created(*created);
        return instance_dispatch::instance_reply(*created);
      });
}

std::expected<InstanceDocDto, std::string> get_sketch_instance(
    NotebookHandle& handle, const GetSketchInstanceRequest& req) {
  return with_document_store(
      handle,
      [&](const NotebookBundle& notebook, const BundleConnection&,
          const BlobStore&) -> std::expected<InstanceDocDto, std::string> {
        auto doc = sketch_docs::load(notebook, req.instance_id);
        if (!doc) return std::unexpected(std::string("internal: sketch read failed"));
        if (!*doc) return std::unexpected(std::string("sketch doc not found"));
        return std::move(**doc);
      });
}

std::expected<void, std::string> set_sketch_instance_doc(NotebookHandle& handle,
                                                         const SetSketchInstanceDocRequest& req) {
  if (auto refused = check_document(req.data, "sketch doc")) return reject(*refused);
  return with_document_store(
      handle,
      [&](const NotebookBundle& notebook, const BundleConnection& conn,
          const BlobStore&) -> std::expected<void, std::string> {
        auto canvas = instances::get_instance(conn, req.instance_id);
        if (!canvas) return reject({"internal", "internal: instance read failed"});
        if (!*canvas) return reject({"not_found", "instance not found"});
        if (!sketch_docs::holds_strokes((*canvas)->kind)) {
          return reject({"wrong_kind", "instance cannot hold strokes (not a sketch or picture)"});
        }
        if (auto saved = sketch_docs::save(notebook, req.instance_id, req.data, kSchemaVersion);
            !saved) {
          return reject(error_reply(saved.error()));
        }
        audit_emit::emit_success(instance_dispatch::kMutationTarget, "instance_updated",
                                 {{"instance_id", req.instance_id}, {"kind", (*canvas)->kind}});
        return {};
      });
}

}  // namespace qm::sketch_dispatch
