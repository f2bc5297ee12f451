// The request and reply records of the tag commands (tags and their aliases,
// tags on items), with their JSON field names in declaration order; every
// request field is a required text, read as given (never trimmed here). A
// request reads from an object with these keys or from an array of the
// values in this order: `merge_tags` takes [loser, winner] and
// `create_tag_alias` [tag id, alias]. `list_all_tags` takes a record with
// no fields (any object, or an empty array). The tag itself travels as
// TagRecord (tags/tag_records.h).
#pragma once

#include <cstdint>
#include <string>

#include "records/record.h"
#include "tags/tag_records.h"

namespace qm {

// ---- requests ----

struct CreateOrGetTagRequest {
  std::string name;
  static constexpr auto kRecord = records::record<CreateOrGetTagRequest>(
      "CreateOrGetTagRequest", records::field("name", &CreateOrGetTagRequest::name));
};

struct RenameTagRequest {
  std::string tag_id;
  std::string new_name;
  static constexpr auto kRecord = records::record<RenameTagRequest>(
      "RenameTagRequest", records::field("tag_id", &RenameTagRequest::tag_id),
      records::field("new_name", &RenameTagRequest::new_name));
};

struct MergeTagsRequest {
  std::string loser_id;
  std::string winner_id;
  static constexpr auto kRecord = records::record<MergeTagsRequest>(
      "MergeTagsRequest", records::field("loser_id", &MergeTagsRequest::loser_id),
      records::field("winner_id", &MergeTagsRequest::winner_id));
};

struct CreateTagAliasRequest {
  std::string tag_id;
  std::string alias;
  static constexpr auto kRecord = records::record<CreateTagAliasRequest>(
      "CreateTagAliasRequest", records::field("tag_id", &CreateTagAliasRequest::tag_id),
      records::field("alias", &CreateTagAliasRequest::alias));
};

struct DeleteTagAliasRequest {
  std::string alias;
  static constexpr auto kRecord = records::record<DeleteTagAliasRequest>(
      "DeleteTagAliasRequest", records::field("alias", &DeleteTagAliasRequest::alias));
};

struct ListTagAliasesRequest {
  std::string tag_id;
  static constexpr auto kRecord = records::record<ListTagAliasesRequest>(
      "ListTagAliasesRequest", records::field("tag_id", &ListTagAliasesRequest::tag_id));
};

struct ApplyTagRequest {
  std::string tag_id;
  std::string source_kind;
  std::string source_id;
  static constexpr auto kRecord = records::record<ApplyTagRequest>(
      "ApplyTagRequest", records::field("tag_id", &ApplyTagRequest::tag_id),
      records::field("source_kind", &ApplyTagRequest::source_kind),
      records::field("source_id", &ApplyTagRequest::source_id));
};

struct RemoveTagRequest {
  std::string tag_id;
  std::string source_kind;
  std::string source_id;
  static constexpr auto kRecord = records::record<RemoveTagRequest>(
      "RemoveTagRequest", records::field("tag_id", &RemoveTagRequest::tag_id),
      records::field("source_kind", &RemoveTagRequest::source_kind),
      records::field("source_id", &RemoveTagRequest::source_id));
};

struct ListTagsForItemRequest {
  std::string source_kind;
  std::string source_id;
  static constexpr auto kRecord = records::record<ListTagsForItemRequest>(
      "ListTagsForItemRequest", records::field("source_kind", &ListTagsForItemRequest::source_kind),
      records::field("source_id", &ListTagsForItemRequest::source_id));
};

struct ListAllTagsRequest {
  static constexpr auto kRecord = records::record<ListAllTagsRequest>("ListAllTagsRequest");
};

struct DeleteTagRequest {
  std::string tag_id;
  static constexpr auto kRecord = records::record<DeleteTagRequest>(
      "DeleteTagRequest", records::field("tag_id", &DeleteTagRequest::tag_id));
};

// ---- replies ----

// What `merge_tags` moved and dropped.
struct MergeTagsReply {
  std::uint64_t applications_repointed = 0;
  std::uint64_t duplicate_applications_dropped = 0;
  std::uint64_t aliases_repointed = 0;
  std::uint64_t redundant_aliases_dropped = 0;
  static constexpr auto kRecord = records::record<MergeTagsReply>(
      "MergeTagsReply",
      records::field("applications_repointed", &MergeTagsReply::applications_repointed),
      records::field("duplicate_applications_dropped",
                     &MergeTagsReply::duplicate_applications_dropped),
      records::field("aliases_repointed", &MergeTagsReply::aliases_repointed),
      records::field("redundant_aliases_dropped", &MergeTagsReply::redundant_aliases_dropped));
};

// One alias of `list_tag_aliases`.
struct TagAliasReply {
  std::string alias_name;
  std::string alias_folded;
  static constexpr auto kRecord = records::record<TagAliasReply>(
      "TagAliasReply", records::field("alias_name", &TagAliasReply::alias_name),
      records::field("alias_folded", &TagAliasReply::alias_folded));
};

// Whether `delete_tag_alias` or `remove_tag` took something away.
struct RemovedReply {
  bool removed = false;
  static constexpr auto kRecord = records::record<RemovedReply>(
      "RemovedReply", records::field("removed", &RemovedReply::removed));
};

// Whether `apply_tag` gave the item the tag just now.
struct AppliedReply {
  bool newly_applied = false;
  static constexpr auto kRecord = records::record<AppliedReply>(
      "AppliedReply", records::field("newly_applied", &AppliedReply::newly_applied));
};

// One tag of `list_all_tags` with the number of items carrying it.
struct TagCountReply {
  TagRecord tag;
  std::uint64_t application_count = 0;
  static constexpr auto kRecord = records::record<TagCountReply>(
      "TagCountReply", records::field("tag", &TagCountReply::tag),
      records::field("application_count", &TagCountReply::application_count));
};

}  // namespace qm
