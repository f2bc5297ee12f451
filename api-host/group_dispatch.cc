/*
 * Runs the canvas group commands against the open notebook. Each one gets the connection from
 * with_open_notebook, makes one call into the groups service and turns the outcome into a reply.
 * Errors are worded through one table by map_group_error. The commands that change something go
 * through reject, which audits the refusal as well, while listing takes only the message and
 * writes no event. Success events follow the service call, so they describe work that has been
 * accepted.
 */
#include "api-host/group_dispatch.h"

#include <utility>

#include "api-host/notebook_guard.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/group.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "svc-file/groups.h"
#include "toolkit/audit_emit.h"

namespace qm::group_dispatch {
namespace group_dispatch_detail {

using command_failure::CommandFailure;
using command_failure::display_text;
using command_failure::sentence;
using command_failure::when;

// Ties each service error to an audit word and a message. A read-only notebook is audited under
// the general word "internal", though its message states the cause. InvalidPosition is worded here
// as oversized settings, so a groups call that returned it for another cause would get the wrong
// message.
constexpr command_failure::FailureRule kRules[] = {
    when<svc_error::NodeNotFound>("page_missing", display_text()),
    when<svc_error::ReadOnlyBundle>("internal", sentence("notebook is open read-only")),
    when<svc_error::InvalidPosition>("settings_too_large",
                                     sentence("group settings exceed the byte cap")),
    when<svc_error::InstanceNotFound>("instance_not_found", display_text()),
    when<svc_error::GroupNotFound>("group_not_found", display_text()),
    when<svc_error::GroupCrossPage>("cross_page", display_text()),
    when<svc_error::GroupDepthExceeded>("depth_exceeded", display_text()),
};
// An error without a rule above is answered as an internal failure of the "group operation", so a
// new service error needs a rule before callers can tell it apart.
constexpr command_failure::FailureTable kFailures{
    kRules, command_failure::internal_failure("group operation")};

// Audits a refused mutation and answers its message.
std::unexpected<std::string> reject(const SvcFileError& error) {
  // One mapping supplies both the audited reason and the returned message, so the two cannot
  // disagree.
  const CommandFailure failure = map_group_error(error);
  audit_emit::emit_failure(kMutationFailedTarget, "group_rejected", {{"reason", failure.reason}});
  return std::unexpected(failure.message);
}

}  // namespace group_dispatch_detail

// Words an error without auditing it, which is what listing needs; reject adds the event for
// changes. It stands outside the detail namespace, and its earlier declaration lets reject call it
// above this definition.
command_failure::CommandFailure map_group_error(const SvcFileError& error) {
  using namespace group_dispatch_detail;
  return command_failure::describe_failure(error, kFailures);
}

std::expected<CanvasGroup, std::string> create_group(NotebookHandle& handle,
                                                     const CreateGroupRequest& req) {
  using namespace group_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<CanvasGroup, std::string> {
        // The parent and the settings are passed on unchecked. Refusals such as cross_page or
        // depth_exceeded come back from the service as errors.
        auto created = groups::create_group(conn, req.page_id, req.parent_group_id, req.settings);
        if (!created) return reject(created.error());
        // The ids come from the created group, as its own id does not exist in the request. The
        // event has to be written before the move below, which may empty those strings.
        audit_emit::emit_success(kMutationTarget, "group_created",
                                 {{"group_id", created->id}, {"page_id", created->page_id}});
        return std::move(*created);
      });
}

std::expected<std::vector<CanvasGroup>, std::string> list_groups_by_page(
    NotebookHandle& handle, const ListGroupsRequest& req) {
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<std::vector<CanvasGroup>, std::string> {
        auto listed = groups::list_by_page(conn, req.page_id);
        // A failed listing changed nothing, so it answers the message directly and leaves no
        // group_rejected event.
        if (!listed) return std::unexpected(map_group_error(listed.error()).message);
        return std::move(*listed);
      });
}

std::expected<DeleteGroupDto, std::string> delete_group(NotebookHandle& handle,
                                                        const DeleteGroupRequest& req) {
  using namespace group_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<DeleteGroupDto, std::string> {
        auto deleted = groups::delete_group(conn, req.id);
        if (!deleted) return reject(deleted.error());
        // The deleted group is named by the request's id, the counts by the service's result. The
        // same two counts go into the reply, so 2 child groups and 5 instances read alike in both
        // places.
        audit_emit::emit_success(kMutationTarget, "group_deleted",
                                 {{"group_id", req.id},
                                  {"cascaded_child_groups", deleted->cascaded_child_groups},
                                  {"ungrouped_instances", deleted->ungrouped_instances}});
        return DeleteGroupDto{deleted->cascaded_child_groups, deleted->ungrouped_instances};
      });
}

std::expected<void, std::string> group_instances(NotebookHandle& handle,
                                                 const GroupMembershipRequest& req) {
  using namespace group_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn) -> std::expected<void, std::string> {
        // Success carries no value, so the result lives only inside this condition and just its
        // error is used.
        if (auto set = groups::assign_instances(conn, req.group_id, req.instance_ids); !set) {
          return reject(set.error());
        }
        // The count is the size of the request's id list, not a number of changed rows reported by
        // the service: a list of 3 ids is logged as 3, even if some were already in the group.
        audit_emit::emit_success(
            kMutationTarget, "group_member_set",
            {{"group_id", req.group_id}, {"member_count", req.instance_ids.size()}});
        return {};
      });
}

std::expected<void, std::string> ungroup_instances(NotebookHandle& handle,
                                                   const UngroupInstancesRequest& req) {
  using namespace group_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn) -> std::expected<void, std::string> {
        // The request names no group, only instances, so the event below can give a count but no
        // group id.
        if (auto cleared = groups::clear_instances(conn, req.instance_ids); !cleared) {
          return reject(cleared.error());
        }
        // As with grouping, this counts the ids sent; an instance that was in no group is still
        // part of the number.
        audit_emit::emit_success(kMutationTarget, "group_member_cleared",
                                 {{"member_count", req.instance_ids.size()}});
        return {};
      });
}

}  // namespace qm::group_dispatch
