#include "api-host/rich_text_dispatch.h"

#include <optional>
#include <utility>
#include <variant>

#include "api-host/canvas_content.h"
#include "api-host/instance_dispatch.h"
#include "api-host/search_sync.h"
#include "api-host/sketch_dispatch.h"
#include "svc-file/bundle_settings.h"
#include "svc-file/instances.h"
#include "svc-file/rich_text_docs.h"
#include "toolkit/audit_emit.h"

namespace qm::rich_text_dispatch {
namespace rich_text_dispatch_detail {

using command_failure::CommandFailure;
using sketch_dispatch::kSchemaVersion;
using sketch_dispatch::reject;

constexpr std::string_view kRichTextKind = "rich_text";

// Whether the new canvas's seed is a heading: only for a page's opening
// canvas, and only when the notebook's settings, read now, ask for it.
bool wants_heading(const NotebookBundle& notebook, const CreateRichTextInstanceRequest& req) {
  if (!req.page_opening) return false;
  const auto settings = BundleSettings::load(notebook.root());
  return settings && settings->h1_default_enabled;
}

// The refusal of a failed seed: its own message, and the mapped reason,
// where `internal` names the seed.
CommandFailure seed_failure(const SvcFileError& error) {
  CommandFailure failure = sketch_dispatch::error_reply(error);
  if (failure.reason == "internal") failure.reason = "satellite_seed_failed";
  failure.message = "rich_text doc seed failed";
  return failure;
}

// The refusal of a creation that did not commit: the seed's when the seed
// failed, else the canvas row's (or the commit's).
CommandFailure creation_failure(const canvas_content::CreationFailure& failure,
                                const std::optional<SvcFileError>& seed_error) {
  if (seed_error) return seed_failure(*seed_error);
  if (const auto* refused = std::get_if<SvcFileError>(&failure)) {
    return sketch_dispatch::error_reply(*refused);
  }
  return seed_failure(svc_error::Sqlite{"content not written"});
}

}  // namespace rich_text_dispatch_detail

std::expected<CanvasInstanceDto, std::string> create_rich_text_instance(
    NotebookHandle& handle, const CreateRichTextInstanceRequest& req) {
  using namespace rich_text_dispatch_detail;
  if (auto refused = sketch_dispatch::check_new_canvas(req.at.settings, req.at.placement.width,
                                                       req.at.placement.height)) {
    return reject(*refused);
  }
  return sketch_dispatch::with_document_store(
      handle,
      [&](const NotebookBundle& notebook, const BundleConnection& conn,
          const BlobStore& blobs) -> std::expected<CanvasInstanceDto, std::string> {
        auto marker = blob_store::put(blobs, rich_text_docs::kBlankMarker);
        if (!marker) return reject({"internal", std::string(sketch_dispatch::kBlobStoreFailed)});
        // Read before the connection is locked: the settings are a file.
        const bool heading = wants_heading(notebook, req);
        std::optional<SvcFileError> seed_error;
        auto created = canvas_content::create_with_content(
            conn,
            instance_dispatch::placed_instance(req.at, kRichTextKind, marker->hash, kSchemaVersion),
            [&](sqlite::Database& db, const CanvasInstance& canvas) {
              auto seeded = rich_text_docs::seed(db, canvas.id, kSchemaVersion, heading);
              if (!seeded) seed_error = std::move(seeded.error());
              return seeded.has_value();
            },
            [](sqlite::Database& db, const CanvasInstance& canvas) {
              // Neither seed holds text: the index gets the plain one whatever was stored.
              search_sync::index_rich_text(db, canvas.page_id, canvas.id,
                                           rich_text_docs::kParagraphSeed);
            });
        if (!created) return reject(creation_failure(created.error(), seed_error));
        instance_dispatch::audit_created(*created);
        return instance_dispatch::instance_reply(*created);
      });
}

std::expected<InstanceDocDto, std::string> get_rich_text_instance(
    NotebookHandle& handle, const GetRichTextInstanceRequest& req) {
  return sketch_dispatch::with_document_store(
      handle,
      [&](const NotebookBundle& notebook, const BundleConnection&,
          const BlobStore&) -> std::expected<InstanceDocDto, std::string> {
        auto doc = rich_text_docs::load(notebook, req.instance_id);
        if (!doc) return std::unexpected(std::string("internal: rich_text read failed"));
        if (!*doc) return std::unexpected(std::string("rich_text doc not found"));
        return std::move(**doc);
      });
}

std::expected<void, std::string> set_rich_text_instance_doc(
    NotebookHandle& handle, const SetRichTextInstanceDocRequest& req) {
  using namespace rich_text_dispatch_detail;
  if (auto refused = sketch_dispatch::check_document(req.data, "rich_text doc")) {
    return reject(*refused);
  }
  return sketch_dispatch::with_document_store(
      handle,
      [&](const NotebookBundle& notebook, const BundleConnection& conn,
          const BlobStore&) -> std::expected<void, std::string> {
        auto canvas = instances::get_instance(conn, req.instance_id);
        if (!canvas) return reject({"internal", "internal: instance read failed"});
        if (!*canvas) return reject({"not_found", "instance not found"});
        if ((*canvas)->kind != kRichTextKind) {
          return reject({"wrong_kind", "instance is not a rich_text canvas"});
        }
        if (auto saved = rich_text_docs::save(
                notebook, req.instance_id, req.data, kSchemaVersion,
                [&](sqlite::Database& db) {
                  search_sync::index_rich_text(db, (*canvas)->page_id, (*canvas)->id, req.data);
                });
            !saved) {
          return reject(sketch_dispatch::error_reply(saved.error()));
        }
        audit_emit::emit_success(instance_dispatch::kMutationTarget, "instance_updated",
                                 {{"instance_id", req.instance_id}, {"kind", kRichTextKind}});
        return {};
      });
}

}  // namespace qm::rich_text_dispatch
