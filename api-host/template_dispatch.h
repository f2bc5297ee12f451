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
// The copies get no search-index or tag upkeep: the copy carries no tags or
// item metadata.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "api-host/notebook_state.h"
#include "api-host/template_records.h"
#include "svc-file/sqlite.h"
#include "svc-file/templates.h"

namespace qm::template_dispatch {

inline constexpr std::string_view kMutationTarget = "quillmark.instance_mutation";
inline constexpr std::string_view kMutationFailedTarget = "quillmark.instance_mutation_failed";
inline constexpr std::string_view kInvalidPageReference = "invalid page reference";

// Whether `id` may name a page: 36 bytes, each a hexadecimal digit (either
// case) or a hyphen, wherever the hyphens stand.
bool is_page_reference(std::string_view id);

// The table store's copies, as the copy engine takes them.
templates::TableCopies table_copies();

// The command handler.
std::expected<std::uint32_t, std::string> copy_page_canvases(NotebookHandle& handle,
                                                             const CopyPageCanvasesRequest& req);

}  // namespace qm::template_dispatch
