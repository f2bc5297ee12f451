// The tree store's part of page templates: a page's own properties (its
// settings document and its template flag), and the page row that a
// template command inserts inside its own transaction before it copies the
// canvases into it (svc-file/templates.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/node_row.h"
#include "svc-file/sqlite.h"

namespace qm::nodes {

// The largest page settings text stored, in bytes.
inline constexpr std::size_t kMaxNodeSettingsBytes = 65536;

// Stores the settings text of a page exactly as given (it is not parsed);
// none clears it. Answers the updated row, `updated_at` stamped even when
// nothing changed. In this order: a text over kMaxNodeSettingsBytes is
// InvalidPosition "node_settings_too_large" (nothing read, read-only or
// not), then ReadOnlyBundle, NodeNotFound, NodeNotTemplatable for a notebook
// or a group; each refusal but the read-only one is audited as
// "node_settings_set". Archive state is not looked at: a page in an
// archived group keeps its settings its own.
SvcResult<NodeRow> set_node_settings(const BundleConnection& conn, std::string_view id,
                                     const std::optional<std::string>& settings);

// Marks a page as a template or clears the mark, as set_node_settings does
// (without the size rule), audited as "node_template_set".
SvcResult<NodeRow> set_template_flag(const BundleConnection& conn, std::string_view id,
                                     bool is_template);

// Inserts `node` (a page here) on a connection the caller has locked, inside
// the caller's transaction, and answers its row with `is_template` 0. In
// this order: the name rules; an archived parent (NodeIsArchived, audited
// under "node_inserted" by the archived check); the position among the
// siblings as they are; one attempt under a new id. A key already taken is
// PositionCollisionUnresolvable with 1 attempt (no retry: the caller's
// transaction already holds its other writes), the parent-kind trigger's
// refusal ParentKindViolation, any other SQLite failure ConstraintViolation
// (an unknown parent: extended code 787). Emits no event of its own and
// leaves a failure for the caller to roll back.
SvcResult<NodeRow> insert_page_copy(sqlite::Database& db, const NewNode& node);

}  // namespace qm::nodes
