#include "api-host/meta_dispatch.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "api-host/notebook_guard.h"
#include "api-host/tag_dispatch_steps.h"
#include "api-host/tag_sync.h"
#include "api-host/tag_sync_meta.h"
#include "platform/text.h"
#include "svc-file/bundle_connection.h"
#include "tags/tag_store.h"
#include "toolkit/audit_emit.h"

namespace qm::meta_dispatch {
namespace meta_dispatch_detail {

constexpr std::string_view kSetOp = "meta_set";
constexpr std::string_view kRemoveOp = "meta_removed";
constexpr std::string_view kUserSource = "user";

using tag_dispatch::kTargetNotFound;
using tag_dispatch::locked;
using tag_dispatch::writable;

// Brings the key's search row in step with the store, inside the change's
// transaction; a failure leaves the row as it was and is not the command's
// concern.
void reindex_key(sqlite::Database& db, std::string_view kind, std::string_view id,
                 std::string_view key) {
  const std::string folded = tag_store::fold_text(trim_unicode_white_space(key));
  (void)tag_sync::reindex_item_meta(db, kind, id, folded);
}

// The store's change of one key and its search row, committed together.
template <class Change>
auto with_reindex(sqlite::Database& db, std::string_view kind, std::string_view id,
                  std::string_view key, Change&& change)
    -> std::expected<std::invoke_result_t<Change&>, std::string> {
  return tag_dispatch::committed(db, change, [&] { reindex_key(db, kind, id, key); });
}

void emit_mutation_failure(std::string_view op, std::string_view kind, std::string_view id,
                           std::string_view key, std::string_view reason) {
  audit_emit::emit_failure(tag_sync::kMutationFailedTarget, op,
                           {{"source_kind", kind},
                            {"source_id", id},
                            {"key", tag_sync::audit_meta_key(key)},
                            {"reason", reason}});
}

ItemMetaDto item_meta_reply(ItemMetaRecord record) {
  return {std::move(record.key), std::move(record.value_text), record.value_num, record.value_num2,
          std::move(record.source)};
}

// Whether the item exists, as the store finds it: nothing when it does, else
// the answer (a database failure unaudited, a missing item audited).
std::optional<std::string> target_refusal(sqlite::Database& db, const SetItemMetaRequest& req) {
  const auto exists = tag_dispatch::target_exists(db, req.source_kind, req.source_id);
  if (!exists) return exists.error();
  if (*exists) return std::nullopt;
  emit_mutation_failure(kSetOp, req.source_kind, req.source_id, req.key, "target_not_found");
  return std::string(kTargetNotFound);
}

}  // namespace meta_dispatch_detail

std::expected<std::vector<ItemMetaDto>, std::string> get_item_meta(NotebookHandle& handle,
                                                                   const GetItemMetaRequest& req) {
  using namespace meta_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<std::vector<ItemMetaDto>, std::string> {
        auto rows = locked(conn, [&](sqlite::Database& db) {
          return tag_store::get_meta(db, req.source_kind, req.source_id);
        });
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (!*rows) return std::unexpected(rows->error().display());
        std::vector<ItemMetaDto> reply;
        reply.reserve((*rows)->size());
        for (ItemMetaRecord& record : **rows) reply.push_back(item_meta_reply(std::move(record)));
        return reply;
      });
}

std::expected<void, std::string> set_item_meta(NotebookHandle& handle,
                                               const SetItemMetaRequest& req) {
  using namespace meta_dispatch_detail;
  if (auto kind = tag_sync::check_source_kind(kSetOp, req.source_kind); !kind) return kind;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn) -> std::expected<void, std::string> {
        if (auto ok = writable(conn); !ok) return ok;
        auto written =
            locked(conn, [&](sqlite::Database& db) -> std::expected<TagsResult<void>, std::string> {
              if (auto refused = target_refusal(db, req)) {
                return std::unexpected(std::move(*refused));
              }
              return with_reindex(db, req.source_kind, req.source_id, req.key, [&] {
                return tag_store::set_meta(db, req.source_kind, req.source_id, req.key, req.value,
                                           kUserSource);
              });
            });
        if (!written) return std::unexpected(std::move(written.error()));
        if (!*written) return std::unexpected(std::move(written->error()));
        if (const TagsResult<void>& stored = **written; !stored) {
          emit_mutation_failure(kSetOp, req.source_kind, req.source_id, req.key,
                                tag_error_kind(stored.error()));
          return std::unexpected(stored.error().display());
        }
        audit_emit::emit_success(tag_sync::kMutationTarget, kSetOp,
                                 {{"source_kind", req.source_kind},
                                  {"source_id", req.source_id},
                                  {"key", tag_sync::audit_meta_key(req.key)}});
        return {};
      });
}

std::expected<RemovedMetaDto, std::string> remove_item_meta(NotebookHandle& handle,
                                                            const RemoveItemMetaRequest& req) {
  using namespace meta_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<RemovedMetaDto, std::string> {
        if (auto ok = writable(conn); !ok) return std::unexpected(ok.error());
        auto changed = locked(conn, [&](sqlite::Database& db) {
          return with_reindex(db, req.source_kind, req.source_id, req.key, [&] {
            return tag_store::remove_meta(db, req.source_kind, req.source_id, req.key);
          });
        });
        if (!changed) return std::unexpected(std::move(changed.error()));
        if (!*changed) return std::unexpected(std::move(changed->error()));
        const TagsResult<std::uint64_t>& removed = **changed;
        if (!removed) {
          emit_mutation_failure(kRemoveOp, req.source_kind, req.source_id, req.key,
                                tag_error_kind(removed.error()));
          return std::unexpected(removed.error().display());
        }
        const std::uint64_t count = *removed;
        audit_emit::emit_success(tag_sync::kMutationTarget, kRemoveOp,
                                 {{"source_kind", req.source_kind},
                                  {"source_id", req.source_id},
                                  {"key", tag_sync::audit_meta_key(req.key)},
                                  {"removed", count}});
        return RemovedMetaDto{count};
      });
}

}  // namespace qm::meta_dispatch
