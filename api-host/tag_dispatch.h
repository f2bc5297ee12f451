// The tag commands: tags and their aliases (`create_or_get_tag`,
// `rename_tag`, `merge_tags`, `create_tag_alias`, `delete_tag_alias`,
// `list_tag_aliases`) and tags on items (`apply_tag`, `remove_tag`,
// `list_tags_for_item`, `list_all_tags`, `delete_tag`), over the tag store
// (tags/tag_store.h), with the search index kept in step (tag_sync.h).
//
// Every command runs under the notebook guard ("no active notebook",
// "internal: notebook db unavailable"); the eight that change something
// refuse a notebook open read-only with "notebook bundle is open in
// read-only mode (forward-compat drift)", the three lists answer there too.
// A failed connection lock answers its own text. None of these refusals is
// audited. A store error answers its display text (tags/tags_error.h) and,
// for the mutations, audits its kind word as `reason`; the alias text is
// never audited. Successes of the mutations audit on
// "quillmark.tag_mutation", failures on "quillmark.tag_mutation_failed";
// the lists audit nothing.
//
// `apply_tag` checks its kind before anything else (audited, also with no
// notebook open), then that the item exists ("target item not found",
// reason `target_not_found`; kind "canvas" never does). `rename_tag`,
// `merge_tags` and `delete_tag` list the tag's carriers before the change
// and re-index them after it; a failed re-index is counted in
// `reindex_failed`, never fails the command. The connection mutex is taken
// for the store operation only and released before any re-index or audit;
// `NotebookHandle` stays held throughout.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "api-host/notebook_state.h"
#include "api-host/tag_command_records.h"
#include "tags/tag_records.h"

namespace qm::tag_dispatch {

std::expected<TagRecord, std::string> create_or_get_tag(NotebookHandle& handle,
                                                        const CreateOrGetTagRequest& req);
std::expected<TagRecord, std::string> rename_tag(NotebookHandle& handle,
                                                 const RenameTagRequest& req);
std::expected<MergeTagsReply, std::string> merge_tags(NotebookHandle& handle,
                                                      const MergeTagsRequest& req);
std::expected<void, std::string> create_tag_alias(NotebookHandle& handle,
                                                  const CreateTagAliasRequest& req);
std::expected<RemovedReply, std::string> delete_tag_alias(NotebookHandle& handle,
                                                          const DeleteTagAliasRequest& req);
std::expected<std::vector<TagAliasReply>, std::string> list_tag_aliases(
    NotebookHandle& handle, const ListTagAliasesRequest& req);

std::expected<AppliedReply, std::string> apply_tag(NotebookHandle& handle,
                                                   const ApplyTagRequest& req);
std::expected<RemovedReply, std::string> remove_tag(NotebookHandle& handle,
                                                    const RemoveTagRequest& req);
std::expected<std::vector<TagRecord>, std::string> list_tags_for_item(
    NotebookHandle& handle, const ListTagsForItemRequest& req);
std::expected<std::vector<TagCountReply>, std::string> list_all_tags(NotebookHandle& handle,
                                                                     const ListAllTagsRequest& req);
std::expected<void, std::string> delete_tag(NotebookHandle& handle, const DeleteTagRequest& req);

}  // namespace qm::tag_dispatch
