// The one listing the notebook catalog's walk reads: a parent's children,
// each page with its canvases, in one statement. The walk visits every group
// of a large notebook and every page up to the catalog's limit; a statement
// for the children and one more for each page's canvases made it the most
// of the time an open took.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "svc-file/node_row.h"
#include "svc-file/notebook_catalog.h"
#include "svc-file/sqlite.h"

namespace qm::nodes {

// A child as the catalog needs it.
struct CatalogChild {
  std::string id;
  NodeKind kind = NodeKind::page;
  std::string name;
  bool is_archived = false;
  // A page's canvases (archived ones too) in stacking order, as
  // instances::list_by_page orders them; empty for any other kind.
  std::vector<notebook_catalog::CatalogCanvas> canvases;
};

// The children of `parent_id` (the roots when none) in position order, on a
// connection the caller holds locked. Errors: Sqlite, also for a kind that is
// not a node kind.
SvcResult<std::vector<CatalogChild>> list_catalog_children_tx(
    sqlite::Database& db, const std::optional<std::string>& parent_id);

}  // namespace qm::nodes
