// The canvas group commands: `create_group`, `list_groups_by_page`,
// `delete_group`, `group_instances` and `ungroup_instances`, over the group
// store (svc-file/groups.h).
//
// Every command runs under the notebook guard ("no active notebook",
// "internal: notebook db unavailable", no audit), holding NotebookHandle for
// its whole work, the audit event included. The four mutations audit each
// success under "quillmark.group_mutation" (`group_created`,
// `group_deleted`, `group_member_set`, `group_member_cleared`) and each
// store refusal as `group_rejected` with its reason; the listing audits
// nothing. A read-only notebook answers "notebook is open read-only" to the
// mutations, with the reason `internal`, and serves the listing. None of
// them touches the search index or tags: a group holds nothing of either.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/command_failure.h"
#include "api-host/group_records.h"
#include "api-host/notebook_state.h"
#include "errors/error.h"
#include "svc-file/canvas_group.h"

namespace qm::group_dispatch {

// Audit targets of the group mutations and their refusals.
inline constexpr std::string_view kMutationTarget = "quillmark.group_mutation";
inline constexpr std::string_view kMutationFailedTarget = "quillmark.group_mutation_failed";

// What a group command answers for a store error: the reason its
// `group_rejected` event carries and the message of its reply. The named
// misses and integrity refusals answer their own reasons with the error's
// text; too large settings `settings_too_large` with "group settings exceed
// the byte cap"; a read-only notebook `internal` with "notebook is open
// read-only"; anything else `internal` with "internal: group operation
// failed".
command_failure::CommandFailure map_group_error(const SvcFileError& error);

// The command handlers.
std::expected<CanvasGroup, std::string> create_group(NotebookHandle& handle,
                                                     const CreateGroupRequest& req);
std::expected<std::vector<CanvasGroup>, std::string> list_groups_by_page(
    NotebookHandle& handle, const ListGroupsRequest& req);
std::expected<DeleteGroupDto, std::string> delete_group(NotebookHandle& handle,
                                                        const DeleteGroupRequest& req);
std::expected<void, std::string> group_instances(NotebookHandle& handle,
                                                 const GroupMembershipRequest& req);
std::expected<void, std::string> ungroup_instances(NotebookHandle& handle,
                                                   const UngroupInstancesRequest& req);

}  // namespace qm::group_dispatch
