// The request records of the tree family (`get_node`, `get_children`,
// `insert_node`, `rename_node`, `move_node`, `delete_node`, `clone_node`),
// with their JSON field names in declaration order. The node kinds and
// places are the tree store's own types (`NodeKind`, `NodePosition`, read
// beside them); a node row's reply form lives with the row
// (svc-file/node_row_codec.h).
#pragma once

#include <optional>
#include <string>

#include "records/record.h"
#include "svc-file/node_row.h"
#include "svc-file/node_row_codec.h"
#include "svc-file/position_key_codec.h"

namespace qm {

// One node by id: the `req` of `get_node`, `delete_node` and `clone_node`.
struct NodeRef {
  std::string node_id;
  static constexpr auto kRecord =
      records::record<NodeRef>("NodeRef", records::field("node_id", &NodeRef::node_id));
};

// The `req` of `get_children`: a parent, or none (absent or null) for the
// roots.
struct GetChildrenRequest {
  std::optional<std::string> parent_id;
  static constexpr auto kRecord = records::record<GetChildrenRequest>(
      "GetChildrenRequest", records::optional("parent_id", &GetChildrenRequest::parent_id));
};

// The `req` of `rename_node`.
struct RenameRequest {
  std::string node_id;
  std::string new_name;
  static constexpr auto kRecord = records::record<RenameRequest>(
      "RenameRequest", records::field("node_id", &RenameRequest::node_id),
      records::field("new_name", &RenameRequest::new_name));
};

// The `req` of `move_node`: the node, its new parent (none, absent or null:
// the root level) and its place among the new parent's children.
struct MoveNodeRequest {
  std::string node_id;
  std::optional<std::string> new_parent_id;
  NodePosition position;
  static constexpr auto kRecord = records::record<MoveNodeRequest>(
      "MoveNodeRequest", records::field("node_id", &MoveNodeRequest::node_id),
      records::optional("new_parent_id", &MoveNodeRequest::new_parent_id),
      records::field("position", &MoveNodeRequest::position));
};

// The `req` of `archive_node`: the node, the reason word ("superseded",
// "wrong", "irrelevant", "other") and a note, none when absent or null.
struct ArchiveNodeRequest {
  std::string node_id;
  std::string reason;
  std::optional<std::string> note;
  static constexpr auto kRecord = records::record<ArchiveNodeRequest>(
      "ArchiveNodeRequest", records::field("node_id", &ArchiveNodeRequest::node_id),
      records::field("reason", &ArchiveNodeRequest::reason),
      records::optional("note", &ArchiveNodeRequest::note));
};

// The reply of `migrate_node`: where the snapshot was written, as every
// path the program hands out (platform/path_text.h).
struct MigrateNodeDto {
  std::string archive_path;
  static constexpr auto kRecord = records::record<MigrateNodeDto>(
      "MigrateNodeDto", records::field("archive_path", &MigrateNodeDto::archive_path));
};

}  // namespace qm

namespace qm::records {

// The `req` of `insert_node`: the store's NewNode, read as the record
// "NewNode" with its fields in the order `kind`, `parent_id` (optional: none
// is a root), `name`, `position`. That order is the array form's, and it
// decides which missing field is named first.
template <>
struct Codec<NewNode> {
  static bool read(Reader& reader, const JsonNode& node, NewNode& out);
};

}  // namespace qm::records
