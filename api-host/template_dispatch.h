// The page-copy command `copy_page_canvases`: every canvas of a page, with
// its groups, documents and tables, copied onto another page in one
// transaction (svc-file/templates.h), answered with the number of canvases
// copied.
//
// Both ids must look like ids (36 bytes of hexadecimal digits and hyphens)
// before anything is locked: otherwise "invalid page reference", audited
// with the reason `invalid_id`. Then the notebook guard ("no active
// notebook", "internal: notebook db unavailable", no audit); a notebook open
// read-only answers the store's "notebook bundle is open in read-only mode
// (forward-compat drift)"; every failure from there on is rolled back whole
// and audited with the reason `copy_failed`, once the connection is free.
// Success and failure are audited as `page_canvases_copied` under
// "quillmark.instance_mutation" and "quillmark.instance_mutation_failed".
// The copies are indexed for search in the copy's transaction, as a new
// canvas is (api-host/search_sync.h); they get no tag upkeep: the copy
// carries no tags or item metadata.
//
// Templates (api-host/template_dispatch_pages.cc): `make_template` puts a
// copy of a page named "<name> (template)" and marked as a template last
// under the page's parent, its canvases emptied unless their settings say
// `templateKeepContent: true` (emptied pictures and calendars stand on the
// placeholder blob, stored first, outside the transaction);
// `new_from_template` puts a plain copy of any page, its name without a
// trailing " (template)", last under the parent given. Both copy the page
// settings with their canvas ids rewritten, check both ids first ("invalid
// page reference" / "invalid reference", audited `invalid_id`), refuse a
// notebook open read-only before anything is stored, write everything in
// one transaction (a failure leaves no part of the page), and audit
// `template_created` / `page_from_template` under
// "quillmark.hierarchy_mutation" (the failure reasons
// `make_template_failed` / `new_from_template_failed` under
// "quillmark.hierarchy_mutation_failed"), after the connection is free. The
// new page and its canvases are indexed for search in the same transaction;
// no catalog or tag upkeep runs for it.
//
// Page properties (api-host/template_dispatch_settings.cc):
// `set_node_settings` and `set_template_flag` store a page's settings text
// and template flag through the tree store (svc-file/nodes_templates.h),
// which audits them, and answer the updated row or the store's text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "api-host/notebook_state.h"
#include "api-host/template_records.h"
#include "svc-file/node_row.h"
#include "svc-file/sqlite.h"
#include "svc-file/templates.h"

namespace qm::template_dispatch {

inline constexpr std::string_view kMutationTarget = "quillmark.instance_mutation";
inline constexpr std::string_view kMutationFailedTarget = "quillmark.instance_mutation_failed";
inline constexpr std::string_view kInvalidPageReference = "invalid page reference";
inline constexpr std::string_view kInvalidReference = "invalid reference";
inline constexpr std::string_view kBlobStoreUnavailable = "internal: blob store unavailable";
inline constexpr std::string_view kPlaceholderBlobFailed = "internal: placeholder blob";
inline constexpr std::string_view kTemplateNotFound = "template not found";
// What a template's name ends with.
inline constexpr std::string_view kTemplateSuffix = " (template)";

// Whether `id` may name a page: 36 bytes, each a hexadecimal digit (either
// case) or a hyphen, wherever the hyphens stand.
bool is_page_reference(std::string_view id);

// The table store's copies, as the copy engine takes them.
templates::TableCopies table_copies();

// The name of a template made from a page named `name`, and of a page made
// from a template named `name` (one trailing suffix removed, when present).
std::string template_name(std::string_view name);
std::string name_from_template(std::string_view name);

// The command handlers.
std::expected<std::uint32_t, std::string> copy_page_canvases(NotebookHandle& handle,
                                                             const CopyPageCanvasesRequest& req);
std::expected<NodeRow, std::string> make_template(NotebookHandle& handle,
                                                  const MakeTemplateRequest& req);
std::expected<NodeRow, std::string> new_from_template(NotebookHandle& handle,
                                                      const NewFromTemplateRequest& req);
std::expected<NodeRow, std::string> set_node_settings(NotebookHandle& handle,
                                                      const SetNodeSettingsRequest& req);
std::expected<NodeRow, std::string> set_template_flag(NotebookHandle& handle,
                                                      const SetTemplateFlagRequest& req);

}  // namespace qm::template_dispatch
