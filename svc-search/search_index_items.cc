// The taggable items under a subtree, listed before it is deleted so that
// their tags and metadata can be purged afterwards.
#include <algorithm>
#include <utility>

#include "svc-search/search_index.h"

namespace qm::search_index {
namespace search_index_items_detail {

using sqlite::Database;
using sqlite::Result;

// One listing: the kind its rows name, and its statement up to the IN list.
struct PageListing {
  std::string_view kind;
  std::string_view head;
};

// The canvases of the pages, then their datasets, then the datasets' rows.
constexpr PageListing kListings[] = {
    {"instance", "SELECT id FROM canvas_instances WHERE page_id IN ("},
    {"dataset",
     "SELECT d.id FROM datasets d JOIN canvas_instances ci ON ci.id = d.instance_id "
     "WHERE ci.page_id IN ("},
    {"dataset_row",
     "SELECT dr.id FROM dataset_rows dr JOIN datasets d ON d.id = dr.dataset_id "
     "JOIN canvas_instances ci ON ci.id = d.instance_id WHERE ci.page_id IN ("},
};

std::string placeholder_list(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Adds one item of `listing.kind` per row of the listing over `pages`.
Result<void> add_listed(Database& db, const PageListing& listing, std::string_view list,
                        std::span<const std::string> pages, std::vector<TaggableItem>& out) {
  auto stmt = db.prepare(std::string(listing.head) + std::string(list) + ")");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (std::size_t i = 0; i < pages.size(); ++i) stmt->bind(static_cast<int>(i + 1), pages[i]);
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    auto id = std::as_const(*stmt).checked_text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    out.push_back({std::string(listing.kind), std::string(*id)});
  }
}

}  // namespace search_index_items_detail

sqlite::Result<std::vector<TaggableItem>> collect_subtree_items(
    sqlite::Database& db, std::span<const std::string> node_ids,
    std::span<const std::string> page_ids) {
  using namespace search_index_items_detail;
  std::vector<TaggableItem> out;
  out.reserve(node_ids.size());
  for (const std::string& id : node_ids) out.push_back({"node", id});
  for (std::size_t start = 0; start < page_ids.size(); start += kMaxInList) {
    const auto chunk = page_ids.subspan(start, std::min(kMaxInList, page_ids.size() - start));
    const std::string list = placeholder_list(chunk.size());
    for (const PageListing& listing : kListings) {
      if (auto added = add_listed(db, listing, list, chunk, out); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
  }
  return out;
}

}  // namespace qm::search_index
