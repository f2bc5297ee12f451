// The request and reply records of the canvas group family (making, listing
// and deleting groups, and putting canvases into and out of them), with their
// JSON field names in declaration order. `settings` travels as a string
// holding the JSON text, never as an embedded object; no field is trimmed or
// checked while it is read. A group itself is answered as `CanvasGroup`
// (svc-file/canvas_group.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"

namespace qm {

// `parent_group_id` absent or null: a top-level group.
struct CreateGroupRequest {
  std::string page_id;
  std::optional<std::string> parent_group_id;
  std::string settings;  // JSON text
  static constexpr auto kRecord = records::record<CreateGroupRequest>(
      "CreateGroupRequest", records::field("page_id", &CreateGroupRequest::page_id),
      records::optional("parent_group_id", &CreateGroupRequest::parent_group_id),
      records::field("settings", &CreateGroupRequest::settings));
};

struct ListGroupsRequest {
  std::string page_id;
  static constexpr auto kRecord = records::record<ListGroupsRequest>(
      "ListGroupsRequest", records::field("page_id", &ListGroupsRequest::page_id));
};

struct DeleteGroupRequest {
  std::string id;
  static constexpr auto kRecord = records::record<DeleteGroupRequest>(
      "DeleteGroupRequest", records::field("id", &DeleteGroupRequest::id));
};

struct GroupMembershipRequest {
  std::string group_id;
  std::vector<std::string> instance_ids;  // may be empty
  static constexpr auto kRecord = records::record<GroupMembershipRequest>(
      "GroupMembershipRequest", records::field("group_id", &GroupMembershipRequest::group_id),
      records::field("instance_ids", &GroupMembershipRequest::instance_ids));
};

struct UngroupInstancesRequest {
  std::vector<std::string> instance_ids;  // may be empty
  static constexpr auto kRecord = records::record<UngroupInstancesRequest>(
      "UngroupInstancesRequest",
      records::field("instance_ids", &UngroupInstancesRequest::instance_ids));
};

// What a group deletion took with it: the groups nested in it, at any
// depth, and the canvases that lost their group.
struct DeleteGroupDto {
  std::uint64_t cascaded_child_groups = 0;
  std::uint64_t ungrouped_instances = 0;
  static constexpr auto kRecord = records::record<DeleteGroupDto>(
      "DeleteGroupDto",
      records::field("cascaded_child_groups", &DeleteGroupDto::cascaded_child_groups),
      records::field("ungrouped_instances", &DeleteGroupDto::ungrouped_instances));
};

}  // namespace qm
