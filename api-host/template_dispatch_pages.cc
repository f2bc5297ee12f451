// The template commands: a template made from a page, and a page made from
// a template (api-host/template_dispatch.h).
#include <optional>
#include <utility>

#include "api-host/command_failure.h"
#include "api-host/notebook_guard.h"
#include "api-host/search_sync.h"
#include "api-host/template_dispatch.h"
#include "svc-file/blob_store.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/bundle_write.h"
#include "svc-file/errors/database.h"
#include "svc-file/nodes_shared.h"
#include "svc-file/nodes_templates.h"
#include "toolkit/audit_emit.h"

namespace qm::template_dispatch {
namespace template_dispatch_pages_detail {

using templates::CopyResult;

constexpr std::string_view kTemplateCreatedOp = "template_created";
constexpr std::string_view kPageFromTemplateOp = "page_from_template";

// How a template command fills its new page: which page it copies, and in
// which mode.
struct PagePlan {
  std::string_view source_id;
  templates::CopyMode mode;
  std::optional<std::string> placeholder_hash;  // template mode only
};

// One command's words: its audit op and the reason of its failures.
struct CommandAudit {
  std::string_view op;
  std::string_view failed_reason;
};

constexpr CommandAudit kMakeTemplateAudit{kTemplateCreatedOp, "make_template_failed"};
constexpr CommandAudit kNewFromTemplateAudit{kPageFromTemplateOp, "new_from_template_failed"};

// The row of a page inside the transaction: `missing` when there is none,
// "internal: copy read failed" when the read fails.
CopyResult<NodeRow> read_page(sqlite::Database& db, std::string_view id, std::string_view missing) {
  auto row = nodes::select_row(db, id);
  if (!row) return std::unexpected(std::string(templates::kReadFailed));
  if (!*row) return std::unexpected(std::string(missing));
  return std::move(**row);
}

CopyResult<void> mark_as_template(sqlite::Database& db, std::string_view id) {
  auto stmt = db.prepare("UPDATE nodes SET is_template = 1 WHERE id = ?1");
  if (!stmt) return std::unexpected(std::string(templates::kReadFailed));
  stmt->bind(1, id);
  if (auto ran = stmt->run(); !ran) return std::unexpected(std::string(templates::kReadFailed));
  return {};
}

// Fills the new page `dest_id` from the plan's source: its canvases, then
// its settings, and answers its row as it now stands.
CopyResult<NodeRow> fill_page(sqlite::Database& db, const PagePlan& plan,
                              std::string_view dest_id) {
  auto map = templates::copy_page_canvases(db, plan.source_id, dest_id, plan.mode,
                                           plan.placeholder_hash, table_copies());
  if (!map) return std::unexpected(std::move(map.error()));
  if (auto settings = templates::copy_page_settings(db, plan.source_id, dest_id, *map); !settings) {
    return std::unexpected(std::move(settings.error()));
  }
  return read_page(db, dest_id, templates::kReadFailed);
}

// A page named `name` last under `parent_id`, inside the transaction.
CopyResult<NodeRow> insert_page(sqlite::Database& db, std::optional<std::string> parent_id,
                                std::string name) {
  auto row = nodes::insert_page_copy(
      db, NewNode{std::move(parent_id), NodeKind::page, std::move(name), NodePosition{}});
  if (!row) return std::unexpected(row.error().display());
  return std::move(*row);
}

// The template of the source page, inside the transaction.
CopyResult<NodeRow> make_template_tx(sqlite::Database& db, const PagePlan& plan) {
  if (auto page = templates::require_page(db, plan.source_id); !page) {
    return std::unexpected(std::move(page.error()));
  }
  auto source = read_page(db, plan.source_id, templates::kPageNotFound);
  if (!source) return std::unexpected(std::move(source.error()));
  auto made = insert_page(db, source->parent_id, template_name(source->name));
  if (!made) return made;
  if (auto marked = mark_as_template(db, made->id); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return fill_page(db, plan, made->id);
}

// A page made from the template page under `parent_id`, inside the
// transaction. The template's own flag is not looked at.
CopyResult<NodeRow> new_from_template_tx(sqlite::Database& db, const PagePlan& plan,
                                         const std::string& parent_id) {
  if (auto page = templates::require_page(db, plan.source_id); !page) {
    return std::unexpected(std::move(page.error()));
  }
  auto source = read_page(db, plan.source_id, kTemplateNotFound);
  if (!source) return std::unexpected(std::move(source.error()));
  auto made = insert_page(db, parent_id, name_from_template(source->name));
  if (!made) return made;
  return fill_page(db, plan, made->id);
}

// Runs `work(db)` in one deferred transaction under the connection mutex,
// which is free again when this returns; a failure rolls everything back.
// The new page and its canvases are indexed in the same transaction.
template <class Work>
CopyResult<NodeRow> in_transaction(const BundleConnection& conn, Work&& work) {
  return bundle::in_write_transaction_as(conn, bundle::Begin::deferred, work,
                                         command_failure::display_of,
                                         bundle::AlsoCommit<NodeRow>(search_sync::index_page_copy));
}

// The command's answer, audited: the new page's id, or the failure reason.
std::expected<NodeRow, std::string> audited(const CommandAudit& audit, CopyResult<NodeRow> row) {
  if (!row) {
    audit_emit::emit_failure(nodes::kAuditFailedTarget, audit.op,
                             {{"reason", audit.failed_reason}});
    return row;
  }
  audit_emit::emit_success(nodes::kAuditTarget, audit.op, {{"node_id", row->id}});
  return row;
}

// Stores the placeholder blob (found already stored on every call after the
// first) and answers its hash. It stays stored whatever happens next.
CopyResult<std::string> store_placeholder(const NotebookBundle& notebook,
                                          const BundleConnection& conn) {
  auto store = BlobStore::open(notebook.blobs_dir(), conn);
  if (!store) return std::unexpected(std::string(kBlobStoreUnavailable));
  auto put = blob_store::put(*store, templates::kPlaceholderMarker);
  if (!put) return std::unexpected(std::string(kPlaceholderBlobFailed));
  return std::move(put->hash);
}

std::expected<NodeRow, std::string> make_template_open(const NotebookBundle& notebook,
                                                       const BundleConnection& conn,
                                                       const MakeTemplateRequest& req) {
  // Refused before the blob store is touched: nothing is stored in a
  // notebook this build may not write.
  if (auto writable = notebook_guard::require_writable(conn); !writable) {
    return audited(kMakeTemplateAudit, std::unexpected(writable.error().display()));
  }
  auto placeholder = store_placeholder(notebook, conn);
  if (!placeholder) return std::unexpected(std::move(placeholder.error()));
  const PagePlan plan{req.source_page_id, templates::CopyMode::template_page,
                      std::move(*placeholder)};
  return audited(kMakeTemplateAudit, in_transaction(conn, [&](sqlite::Database& db) {
                   return make_template_tx(db, plan);
                 }));
}

std::expected<NodeRow, std::string> new_from_template_open(const BundleConnection& conn,
                                                           const NewFromTemplateRequest& req) {
  if (auto writable = notebook_guard::require_writable(conn); !writable) {
    return audited(kNewFromTemplateAudit, std::unexpected(writable.error().display()));
  }
  const PagePlan plan{req.template_page_id, templates::CopyMode::plain, std::nullopt};
  return audited(kNewFromTemplateAudit, in_transaction(conn, [&](sqlite::Database& db) {
                   return new_from_template_tx(db, plan, req.parent_id);
                 }));
}

}  // namespace template_dispatch_pages_detail

std::string template_name(std::string_view name) {
  return std::string(name) + std::string(kTemplateSuffix);
}

std::string name_from_template(std::string_view name) {
  if (name.ends_with(kTemplateSuffix)) name.remove_suffix(kTemplateSuffix.size());
  return std::string(name);
}

std::expected<NodeRow, std::string> make_template(NotebookHandle& handle,
                                                  const MakeTemplateRequest& req) {
  using namespace template_dispatch_pages_detail;
  if (!is_page_reference(req.source_page_id)) {
    audit_emit::emit_failure(nodes::kAuditFailedTarget, kTemplateCreatedOp,
                             {{"reason", "invalid_id"}});
    return std::unexpected(std::string(kInvalidPageReference));
  }
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle& notebook, const BundleConnection& conn) {
        return make_template_open(notebook, conn, req);
      });
}

std::expected<NodeRow, std::string> new_from_template(NotebookHandle& handle,
                                                      const NewFromTemplateRequest& req) {
  using namespace template_dispatch_pages_detail;
  if (!is_page_reference(req.template_page_id) || !is_page_reference(req.parent_id)) {
    audit_emit::emit_failure(nodes::kAuditFailedTarget, kPageFromTemplateOp,
                             {{"reason", "invalid_id"}});
    return std::unexpected(std::string(kInvalidReference));
  }
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        return new_from_template_open(conn, req);
      });
}

}  // namespace qm::template_dispatch
