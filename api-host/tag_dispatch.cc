/*
 * Turns each tag request into one tag store step, run inside the notebook guard, and shapes its
 * outcome into a reply or an error text. A store step comes back in two layers: the outer error is
 * a failed lock or transaction and is returned as it stands, while the inner one is the store's
 * own refusal, which mutations pass through store_failure so that it is audited. Renames, merges
 * and deletes go through carried_change, which re-indexes the affected items in the same
 * transaction. Success events are emitted only after the locked step has returned, so they never
 * describe a change that failed to commit.
 */
#include "api-host/tag_dispatch.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "api-host/command_failure.h"
#include "api-host/notebook_guard.h"
#include "api-host/tag_dispatch_steps.h"
#include "api-host/tag_sync.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/errors/database.h"
#include "tags/tag_store.h"
#include "tags/tags_error.h"
#include "toolkit/audit_emit.h"

namespace qm::tag_dispatch {
namespace tag_dispatch_detail {

using audit_emit::AuditField;
using tag_sync::kMutationFailedTarget;
using tag_sync::kMutationTarget;
using Fields = std::vector<AuditField>;

// Audits a failed mutation with the error's kind word as `reason` after the
// command's fields; answers the error's text.
std::unexpected<std::string> store_failure(std::string_view op, Fields fields,
                                           const TagsError& error) {
  // The fields arrive by value, so adding the reason leaves the caller's own list as it was; the
  // reason is the last field of the event.
  fields.push_back({"reason", tag_error_kind(error)});
  audit_emit::emit_failure(kMutationFailedTarget, op, fields);
  return std::unexpected(error.display());
}

// The loser's carriers, then those of the winner the loser does not carry.
std::vector<tag_sync::StoreItem> joined_carriers(sqlite::Database& db, std::string_view loser_id,
                                                 std::string_view winner_id) {
  // The loser's list forms the front of the result, and its length is kept so that each of the
  // winner's items is compared with that front part only. With the loser on A and B and the winner
  // on B and C, the result is A, B, C, so B is re-indexed once, not twice.
  std::vector<tag_sync::StoreItem> joined = tag_sync::list_carriers(db, loser_id);
  const std::size_t losers = joined.size();
  for (tag_sync::StoreItem& item : tag_sync::list_carriers(db, winner_id)) {
    // Fetched again on each pass because the push_back below may reallocate the vector and
    // invalidate an iterator kept from an earlier pass.
    const auto first = joined.begin();
    if (std::find(first, first + static_cast<std::ptrdiff_t>(losers), item) ==
        first + static_cast<std::ptrdiff_t>(losers)) {
      joined.push_back(std::move(item));
    }
  }
  return joined;
}

// The values are matched to the reply's fields by position. All four fields have the same type, so
// reordering them in MergeTagsReply without changing this line would still compile and would swap
// the numbers silently.
MergeTagsReply merge_reply(const MergeCounts& counts) {
  return {counts.applications_repointed, counts.duplicate_applications_dropped,
          counts.aliases_repointed, counts.redundant_aliases_dropped};
}

// A change to a tag whose carriers are re-indexed with it: `carriers_of(db)`
// lists them before `change(db)` (a delete's cascade takes the applications
// with it), and they are re-indexed for `op` under `tag_id` in the change's
// own transaction. Answers the change's result and the re-index counts.
template <class CarriersOf, class Change>
auto carried_change(const BundleConnection& conn, std::string_view op, const std::string& tag_id,
                    CarriersOf carriers_of, Change change) {
  // Both locals are filled from inside the callbacks below. The counts stay at zero when the
  // change is refused, since the re-index callback runs only after a successful change.
  std::vector<tag_sync::StoreItem> carriers;
  tag_sync::ReindexCounts counts;
  auto changed = locked_change(
      conn,
      [&](sqlite::Database& db) {
        // Listed under the same lock and in the same transaction as the change, so the list
        // matches what the change is about to touch. A failed listing gives an empty list: the
        // change then goes ahead and nothing is re-indexed.
        carriers = carriers_of(db);
        return change(db);
      },
      [&](sqlite::Database& db) { counts = tag_sync::reindex_carriers(db, op, tag_id, carriers); });
  // The counts mean something only when both layers of the result hold a value: after a failed
  // commit they may be non-zero although the index rows were rolled back. Callers therefore check
  // the result first.
  return std::pair{std::move(changed), counts};
}

}  // namespace tag_dispatch_detail

// ---- tags and aliases ----

std::expected<TagRecord, std::string> create_or_get_tag(NotebookHandle& handle,
                                                        const CreateOrGetTagRequest& req) {
  using namespace tag_dispatch_detail;
  // The callback captures the request by reference and does all the work; whatever it returns
  // becomes the command's answer.
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<TagRecord, std::string> {
        if (auto ok = writable(conn); !ok) return std::unexpected(ok.error());
        auto tag = locked(
            conn, [&](sqlite::Database& db) { return tag_store::create_or_get(db, req.name); });
        if (!tag) return std::unexpected(tag.error());
        // The outer layer was checked just above, so this tests the store's own result. The event
        // carries no field besides the reason, as there is no tag id to report when creation
        // fails.
        if (!*tag) return store_failure("tag_created", {}, tag->error());
        // Emitted before the record is moved out below, because the event reads the id from it.
        audit_emit::emit_success(kMutationTarget, "tag_created", {{"tag_id", (*tag)->id}});
        return std::move(**tag);
      });
}

// Renames through carried_change, because the tag row of each carrier is built from tag names and
// would otherwise keep the old one. The reply is the tag record the store hands back.
std::expected<TagRecord, std::string> rename_tag(NotebookHandle& handle,
                                                 const RenameTagRequest& req) {
  using namespace tag_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<TagRecord, std::string> {
        if (auto ok = writable(conn); !ok) return std::unexpected(ok.error());
        auto [tag, counts] = carried_change(
            conn, "tag_renamed", req.tag_id,
            [&](sqlite::Database& db) { return tag_sync::list_carriers(db, req.tag_id); },
            [&](sqlite::Database& db) { return tag_store::rename(db, req.tag_id, req.new_name); });
        if (!tag) return std::unexpected(tag.error());
        if (!*tag) return store_failure("tag_renamed", {{"tag_id", req.tag_id}}, tag->error());
        // A rename whose carriers could not all be re-indexed still counts as a success. With five
        // carriers and one failure, the event shows carriers 4 and reindex_failed 1.
        audit_emit::emit_success(kMutationTarget, "tag_renamed",
                                 {{"tag_id", (*tag)->id},
                                  {"carriers", counts.reindexed},
                                  {"reindex_failed", counts.failed}});
        return std::move(**tag);
      });
}

// Merges the loser into the winner, then re-indexes the items that carried either tag before the
// merge. The re-index runs under the winner's id, the tag that the loser's applications are
// pointed at.
std::expected<MergeTagsReply, std::string> merge_tags(NotebookHandle& handle,
                                                      const MergeTagsRequest& req) {
  using namespace tag_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<MergeTagsReply, std::string> {
        if (auto ok = writable(conn); !ok) return std::unexpected(ok.error());
        auto [merged, counts] = carried_change(
            conn, "tag_merged", req.winner_id,
            [&](sqlite::Database& db) { return joined_carriers(db, req.loser_id, req.winner_id); },
            [&](sqlite::Database& db) {
              return tag_store::merge(db, req.loser_id, req.winner_id);
            });
        if (!merged) return std::unexpected(merged.error());
        if (!*merged) {
          return store_failure("tag_merged",
                               {{"winner_id", req.winner_id}, {"loser_id", req.loser_id}},
                               merged->error());
        }
        // A reference into the merge result, which outlives both uses below: the audit fields and
        // the reply.
        const MergeCounts& moved = **merged;
        audit_emit::emit_success(
            kMutationTarget, "tag_merged",
            {{"winner_id", req.winner_id},
             {"loser_id", req.loser_id},
             {"applications_repointed", moved.applications_repointed},
             {"duplicate_applications_dropped", moved.duplicate_applications_dropped},
             {"aliases_repointed", moved.aliases_repointed},
             {"redundant_aliases_dropped", moved.redundant_aliases_dropped},
             {"carriers", counts.reindexed},
             {"reindex_failed", counts.failed}});
        return merge_reply(moved);
      });
}

std::expected<void, std::string> create_tag_alias(NotebookHandle& handle,
                                                  const CreateTagAliasRequest& req) {
  using namespace tag_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn) -> std::expected<void, std::string> {
        // The check's result has the same type as this command's answer, so a refusal can be
        // returned directly, without rewrapping the error.
        if (auto ok = writable(conn); !ok) return ok;
        // Uses the plain locked step, with no re-index: an alias change leaves the items' tag rows
        // alone. The store takes the alias first and the tag id second, the reverse of the
        // request's field order.
        auto created = locked(conn, [&](sqlite::Database& db) {
          return tag_store::create_alias(db, req.alias, req.tag_id);
        });
        if (!created) return std::unexpected(created.error());
        if (!*created) {
          return store_failure("tag_alias_created", {{"tag_id", req.tag_id}}, created->error());
        }
        audit_emit::emit_success(kMutationTarget, "tag_alias_created", {{"tag_id", req.tag_id}});
        return {};
      });
}

std::expected<RemovedReply, std::string> delete_tag_alias(NotebookHandle& handle,
                                                          const DeleteTagAliasRequest& req) {
  using namespace tag_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<RemovedReply, std::string> {
        if (auto ok = writable(conn); !ok) return std::unexpected(ok.error());
        auto removed = locked(
            conn, [&](sqlite::Database& db) { return tag_store::delete_alias(db, req.alias); });
        if (!removed) return std::unexpected(removed.error());
        if (!*removed) return store_failure("tag_alias_deleted", {}, removed->error());
        // An alias that was not there is no error: the event is still a success, with removed set
        // to false, and the reply says the same.
        audit_emit::emit_success(kMutationTarget, "tag_alias_deleted", {{"removed", **removed}});
        return RemovedReply{**removed};
      });
}

std::expected<std::vector<TagAliasReply>, std::string> list_tag_aliases(
    NotebookHandle& handle, const ListTagAliasesRequest& req) {
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<std::vector<TagAliasReply>, std::string> {
        // A list needs neither the writable check nor a transaction, only the lock. The rows are
        // copied into the result there, so shaping the reply below happens after the lock is
        // released.
        auto aliases = locked(
            conn, [&](sqlite::Database& db) { return tag_store::list_aliases(db, req.tag_id); });
        if (!aliases) return std::unexpected(aliases.error());
        if (!*aliases) return std::unexpected((*aliases).error().display());
        std::vector<TagAliasReply> out;
        out.reserve((*aliases)->size());
        for (TagAliasRecord& alias : **aliases) {
          out.push_back({std::move(alias.alias_name), std::move(alias.alias_folded)});
        }
        return out;
      });
}

// ---- tags on items ----

std::expected<AppliedReply, std::string> apply_tag(NotebookHandle& handle,
                                                   const ApplyTagRequest& req) {
  using namespace tag_dispatch_detail;
  // Done outside the notebook guard, so an unknown kind is refused first, whatever the state of
  // the notebook.
  if (auto kind = tag_sync::check_source_kind("tag_applied", req.source_kind); !kind) {
    return std::unexpected(kind.error());
  }
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<AppliedReply, std::string> {
        if (auto ok = writable(conn); !ok) return std::unexpected(ok.error());
        // The fields that identify the application, shared by the failure and success events. The
        // list is const, and each path extends a copy of its own.
        const Fields item = {
            {"tag_id", req.tag_id}, {"source_kind", req.source_kind}, {"source_id", req.source_id}};
        // Three outcomes under one lock: no target, a store result, or a
        // failed lookup (the outer error).
        struct Applied {
          bool target_found = false;
          TagsResult<bool> applied = false;
        };
        auto outcome =
            locked(conn, [&](sqlite::Database& db) -> std::expected<Applied, std::string> {
              // Looked up under the same lock as the insert that follows, so no other user of this
              // connection can delete the item between the check and the change.
              auto exists = target_exists(db, req.source_kind, req.source_id);
              if (!exists) return std::unexpected(exists.error());
              // The defaults say that no target was found; no transaction has been opened at this
              // point, so nothing needs undoing.
              if (!*exists) return Applied{};
              // Calls committed directly rather than locked_change, because the connection is
              // already locked here for the lookup. The reason word of a failed re-index is
              // dropped, so the tag is applied even if the item's index row could not be
              // rewritten.
              auto changed = committed(
                  db,
                  [&] { return tag_store::apply(db, req.tag_id, req.source_kind, req.source_id); },
                  [&] { (void)tag_sync::reindex_item_tags(db, req.source_kind, req.source_id); });
              if (!changed) return std::unexpected(std::move(changed.error()));
              return Applied{true, std::move(*changed)};
            });
        if (!outcome) return std::unexpected(outcome.error());
        // The second layer carries the sqlite text of a failed lookup, BEGIN or COMMIT. Like a
        // failed lock, it is answered without an audit event.
        if (!*outcome) return std::unexpected(outcome->error());
        Applied& applied = **outcome;
        // Must come before the store result is looked at: without a target, that result is only
        // the default false and would read as a tag already applied.
        if (!applied.target_found) {
          Fields fields = item;
          fields.push_back({"reason", "target_not_found"});
          audit_emit::emit_failure(kMutationFailedTarget, "tag_applied", fields);
          return std::unexpected(std::string(kTargetNotFound));
        }
        if (!applied.applied) return store_failure("tag_applied", item, applied.applied.error());
        Fields fields = item;
        // False means the item already had the tag, which is audited as a success too.
        fields.push_back({"newly_applied", *applied.applied});
        audit_emit::emit_success(kMutationTarget, "tag_applied", fields);
        return AppliedReply{*applied.applied};
      });
}

// Removes one application and rewrites the item's tag row in the same transaction. Unlike
// apply_tag it checks neither the kind nor the item first; the request's values go to the store as
// given.
std::expected<RemovedReply, std::string> remove_tag(NotebookHandle& handle,
                                                    const RemoveTagRequest& req) {
  using namespace tag_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<RemovedReply, std::string> {
        if (auto ok = writable(conn); !ok) return std::unexpected(ok.error());
        const Fields item = {
            {"tag_id", req.tag_id}, {"source_kind", req.source_kind}, {"source_id", req.source_id}};
        auto removed = locked_change(
            conn,
            [&](sqlite::Database& db) {
              return tag_store::remove(db, req.tag_id, req.source_kind, req.source_id);
            },
            [&](sqlite::Database& db) {
              (void)tag_sync::reindex_item_tags(db, req.source_kind, req.source_id);
            });
        if (!removed) return std::unexpected(removed.error());
        if (!*removed) return store_failure("tag_removed", item, removed->error());
        Fields fields = item;
        // A removal that found nothing to take away still ends here, as a success with removed set
        // to false.
        fields.push_back({"removed", **removed});
        audit_emit::emit_success(kMutationTarget, "tag_removed", fields);
        return RemovedReply{**removed};
      });
}

std::expected<std::vector<TagRecord>, std::string> list_tags_for_item(
    NotebookHandle& handle, const ListTagsForItemRequest& req) {
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<std::vector<TagRecord>, std::string> {
        auto tags = locked(conn, [&](sqlite::Database& db) {
          return tag_store::tags_for_item(db, req.source_kind, req.source_id);
        });
        if (!tags) return std::unexpected(tags.error());
        if (!*tags) return std::unexpected((*tags).error().display());
        // Moves the list out of both result layers, which a plain return of the dereferenced value
        // would copy.
        return std::move(**tags);
      });
}

std::expected<std::vector<TagCountReply>, std::string> list_all_tags(NotebookHandle& handle,
                                                                     const ListAllTagsRequest&) {
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<std::vector<TagCountReply>, std::string> {
        auto tags =
            locked(conn, [](sqlite::Database& db) { return tag_store::list_with_counts(db); });
        if (!tags) return std::unexpected(tags.error());
        if (!*tags) return std::unexpected((*tags).error().display());
        std::vector<TagCountReply> out;
        out.reserve((*tags)->size());
        for (TagWithCount& tag : **tags) {
          // The cast is explicit because braces reject a narrowing conversion. Each record is
          // moved out of the local result, which is not read again.
          out.push_back({std::move(tag.tag), static_cast<std::uint64_t>(tag.count)});
        }
        return out;
      });
}

// Deletes the tag and then rewrites the rows of its former carriers, so an item left with no tags
// loses its tag row. The carriers must be read first, since afterwards no application is left to
// find them by.
std::expected<void, std::string> delete_tag(NotebookHandle& handle, const DeleteTagRequest& req) {
  using namespace tag_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn) -> std::expected<void, std::string> {
        if (auto ok = writable(conn); !ok) return ok;
        auto [deleted, counts] = carried_change(
            conn, "tag_deleted", req.tag_id,
            [&](sqlite::Database& db) { return tag_sync::list_carriers(db, req.tag_id); },
            [&](sqlite::Database& db) { return tag_store::delete_tag(db, req.tag_id); });
        if (!deleted) return std::unexpected(deleted.error());
        if (!*deleted)
          return store_failure("tag_deleted", {{"tag_id", req.tag_id}}, deleted->error());
        // The id comes from the request, because the store's result holds no record of the deleted
        // tag to read it from here.
        audit_emit::emit_success(kMutationTarget, "tag_deleted",
                                 {{"tag_id", req.tag_id},
                                  {"carriers", counts.reindexed},
                                  {"reindex_failed", counts.failed}});
        return {};
      });
}

}  // namespace qm::tag_dispatch
