// The item metadata commands: `get_item_meta`, `set_item_meta` and
// `remove_item_meta`, over the metadata store (tags/tag_store.h).
//
// Every command runs under the notebook guard ("no active notebook",
// "internal: notebook db unavailable", no audit) and keeps its hold on
// NotebookHandle through the re-index and the audit; the connection is
// locked only around the target check and the store operation. The two
// mutations refuse a notebook open read-only with the display text of
// ReadOnlyBundle and no audit; the listing serves it. A successful mutation
// re-indexes the key's search row (its outcome is not looked at) and audits
// op "meta_set" or "meta_removed" under "quillmark.tag_mutation"; a store
// refusal is audited under "quillmark.tag_mutation_failed" with the error's
// kind as `reason`. The audit's `key` is tag_sync::audit_meta_key of the key
// as typed; no event carries a value or a provenance.
//
// `set_item_meta` checks the kind before anything else (an unknown kind is
// answered and audited even with no notebook open), then that the item
// exists ("target item not found", reason `target_not_found`; a canvas is
// never found), and only then the key and value. It writes with the
// provenance "user". `get_item_meta` and `remove_item_meta` leave kind, id
// and key to the store; neither checks that the item exists.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "api-host/meta_records.h"
#include "api-host/notebook_state.h"

namespace qm::meta_dispatch {

std::expected<std::vector<ItemMetaDto>, std::string> get_item_meta(NotebookHandle& handle,
                                                                   const GetItemMetaRequest& req);
std::expected<void, std::string> set_item_meta(NotebookHandle& handle,
                                               const SetItemMetaRequest& req);
std::expected<RemovedMetaDto, std::string> remove_item_meta(NotebookHandle& handle,
                                                            const RemoveItemMetaRequest& req);

}  // namespace qm::meta_dispatch
