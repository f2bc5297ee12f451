#include "api-host/catalog_dispatch.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string_view>
#include <utility>

#include "api-host/command_failure.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "svc-file/bundle.h"
#include "svc-file/instances.h"
#include "svc-file/nodes_catalog_listing.h"
#include "toolkit/audit_emit.h"

namespace qm::catalog_dispatch {
namespace catalog_dispatch_detail {

using notebook_catalog::CatalogCanvas;
using notebook_catalog::CatalogNotebookEntry;
using notebook_catalog::CatalogPage;
using notebook_catalog::NotebookCatalog;

// What a page costs of the page budget besides its own compact form.
constexpr std::size_t kPageOverhead = 2;

// Cuts `text` after its `max_chars`-th character; answers whether it cut.
// An ill-formed byte sequence counts as one character and is never split.
bool cut_to_chars(std::string& text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      next_code_point(text, pos);
    }
  }
  if (pos >= text.size()) return false;
  text.resize(pos);
  return true;
}

// Keeps the first `max` elements; answers whether any were dropped.
template <class T>
bool cut_to_count(std::vector<T>& items, std::size_t max) {
  if (items.size() <= max) return false;
  items.resize(max);
  return true;
}

// The size of the page's compact form, written into `scratch` (one buffer
// for every page measured, rather than one each).
std::size_t compact_size(const CatalogPage& page, std::string& scratch) {
  scratch.clear();
  CatalogPage::serialize(page, scratch);
  return scratch.size();
}

// Keeps the pages that fit the page budget one after another, up to the
// first that does not; answers whether any were dropped.
bool fit_page_budget(std::vector<CatalogPage>& pages) {
  std::size_t left = kPageBudgetBytes;
  std::string scratch;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::size_t cost = compact_size(pages[i], scratch) + kPageOverhead;
    if (cost > left) {
      pages.resize(i);
      return true;
    }
    left -= cost;
  }
  return false;
}

// The rejection of an id or a path the catalog cannot key or hold.
std::expected<void, std::string> check_source(const EntrySource& source) {
  const std::size_t id_bytes = source.notebook_id.size();
  if (id_bytes == 0 || id_bytes > kMaxNotebookIdBytes) {
    return std::unexpected("rejected catalog entry: notebook_id length " +
                           std::to_string(id_bytes) +
                           " out of bounds (1..=" + std::to_string(kMaxNotebookIdBytes) + ")");
  }
  if (source.path.size() > kMaxPathBytes) {
    return std::unexpected("rejected catalog entry: path length " +
                           std::to_string(source.path.size()) + " exceeds " +
                           std::to_string(kMaxPathBytes));
  }
  return {};
}

// Puts `entry` at the end in place of every entry of its notebook.
void merge_entry(NotebookCatalog& catalog, CatalogNotebookEntry entry) {
  std::erase_if(catalog.entries,
                [&](const CatalogNotebookEntry& e) { return e.notebook_id == entry.notebook_id; });
  catalog.entries.push_back(std::move(entry));
}

// Evicts the other notebooks' entries, oldest `last_seen` first (the
// earlier in the list on a tie), while the compact form is over the limit;
// the last entry, the refreshed one, stays. Answers how many went. Each
// eviction takes the entry's compact form and one separating comma off the
// measured size: the catalog is written once, not once per eviction.
std::size_t evict_to_limit(NotebookCatalog& catalog) {
  std::size_t size = NotebookCatalog::compact_text(catalog).size();
  if (size <= kMaxCatalogBytes || catalog.entries.size() < 2) return 0;
  std::vector<std::size_t> order(catalog.entries.size() - 1);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    const std::int64_t seen_a = catalog.entries[a].last_seen;
    const std::int64_t seen_b = catalog.entries[b].last_seen;
    return seen_a != seen_b ? seen_a < seen_b : a < b;
  });
  std::vector<bool> evicted(catalog.entries.size(), false);
  std::size_t count = 0;
  for (std::size_t index : order) {
    if (size <= kMaxCatalogBytes) break;
    size -= records::to_text(catalog.entries[index]).size() + 1;
    evicted[index] = true;
    ++count;
  }
  std::size_t index = 0;
  std::erase_if(catalog.entries, [&](const CatalogNotebookEntry&) { return evicted[index++]; });
  return count;
}

// The catalog's events of one saved refresh, in their order.
void audit_refreshed(std::size_t evicted, bool truncated, std::size_t entries) {
  if (evicted > 0) {
    audit_emit::emit_success(audit_emit::kBundleLifecycle, "notebook_catalog.evicted",
                             {{"evicted", evicted}});
  }
  if (truncated)
    audit_emit::emit_success(audit_emit::kBundleLifecycle, "notebook_catalog.truncated", {});
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "notebook_catalog.refreshed",
                           {{"entries", entries}});
}

// Adds a root or a child: a page with its listed canvases, any other node by
// its pages. Past kMaxPages pages nothing more is added: the entry keeps the
// first kMaxPages and is marked truncated whatever else the walk would find,
// so the one page over the limit is all it needs to know, and the walk of a
// large notebook costs the same as that of one at the limit.
std::expected<void, std::string> add_node(sqlite::Database& db, nodes::CatalogChild& node,
                                          std::uint32_t depth, bool archived,
                                          std::vector<CatalogPage>& pages, bool& too_deep) {
  if (pages.size() > kMaxPages) return {};
  if (node.kind != NodeKind::page) {
    return collect_pages(db, node.id, depth, archived, pages, too_deep);
  }
  pages.push_back(
      CatalogPage{std::move(node.id), std::move(node.name), archived, std::move(node.canvases)});
  return {};
}

// The open notebook's entry as its tree stands, read under the
// NotebookHandle lock and one hold of the connection mutex inside it.
std::expected<EntrySource, std::string> read_open_notebook(NotebookHandle& handle, bool& too_deep) {
  auto active = handle.active.lock();
  if (!active->has_value()) return std::unexpected("no active bundle for catalog refresh");
  const NotebookBundle& notebook = **active;
  EntrySource source{
      notebook.notebook_id(), to_lossy_utf8(notebook.root().native()), {}, false, {}};
  if (!notebook.connection()) {
    return std::unexpected("notebook db unavailable for catalog refresh");
  }
  auto guard = bundle::lock_connection(*notebook.connection());
  if (!guard) return std::unexpected(guard.error().display());
  sqlite::Database& db = guard->db();
  auto roots = nodes::list_catalog_children_tx(db, std::nullopt);
  if (!roots) return std::unexpected(roots.error().display());
  const auto titled = std::ranges::find(*roots, NodeKind::notebook, &nodes::CatalogChild::kind);
  if (titled != roots->end()) {
    source.title = titled->name;
    source.is_archived = titled->is_archived;
  }
  for (nodes::CatalogChild& root : *roots) {
    if (auto added = add_node(db, root, 1, root.is_archived, source.pages, too_deep); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  return source;
}

}  // namespace catalog_dispatch_detail

std::expected<void, std::string> refresh_after_lifecycle(
    NotebookHandle& handle, const std::filesystem::path& app_data_dir) {
  using namespace catalog_dispatch_detail;
  const std::int64_t refreshed_at = unix_seconds(system_clock());
  bool too_deep = false;
  auto source = read_open_notebook(handle, too_deep);  // the handle is released again here
  if (!source) return std::unexpected(std::move(source.error()));
  return upsert_entry(app_data_dir, std::move(*source), too_deep, refreshed_at);
}

std::expected<void, std::string> collect_pages(sqlite::Database& db, const std::string& parent_id,
                                               std::uint32_t depth, bool archived,
                                               std::vector<notebook_catalog::CatalogPage>& pages,
                                               bool& too_deep) {
  using namespace catalog_dispatch_detail;
  if (depth > kMaxDepth) {
    too_deep = true;
    return {};
  }
  auto children = nodes::list_catalog_children_tx(db, parent_id);
  if (!children) return std::unexpected(children.error().display());
  for (nodes::CatalogChild& child : *children) {
    const bool child_archived = archived || child.is_archived;
    if (auto added = add_node(db, child, depth + 1, child_archived, pages, too_deep); !added) {
      return added;
    }
  }
  return {};
}

std::expected<notebook_catalog::CatalogPage, std::string> page_entry(sqlite::Database& db,
                                                                     const std::string& id,
                                                                     const std::string& name,
                                                                     bool archived) {
  using namespace catalog_dispatch_detail;
  auto canvases = instances::list_by_page_tx(db, id);
  if (!canvases) return std::unexpected(canvases.error().display());
  CatalogPage page{id, name, archived, {}};
  page.canvases.reserve(canvases->size());
  for (CanvasInstance& canvas : *canvases) {
    page.canvases.push_back(CatalogCanvas{std::move(canvas.id), std::move(canvas.kind)});
  }
  return page;
}

notebook_catalog::CatalogNotebookEntry build_entry(EntrySource source, std::int64_t refreshed_at) {
  using namespace catalog_dispatch_detail;
  bool truncated = cut_to_chars(source.title, kMaxTextChars);
  truncated |= cut_to_count(source.pages, kMaxPages);
  for (CatalogPage& page : source.pages) {
    truncated |= cut_to_chars(page.name, kMaxTextChars);
    truncated |= cut_to_count(page.canvases, kMaxCanvasesPerPage);
  }
  truncated |= fit_page_budget(source.pages);
  return CatalogNotebookEntry{std::move(source.notebook_id),
                              std::move(source.path),
                              std::move(source.title),
                              refreshed_at,
                              truncated,
                              source.is_archived,
                              std::move(source.pages)};
}

std::expected<void, std::string> upsert_entry(const std::filesystem::path& app_data_dir,
                                              EntrySource source, bool too_deep,
                                              std::int64_t refreshed_at) {
  using namespace catalog_dispatch_detail;
  if (auto checked = check_source(source); !checked) return checked;
  CatalogNotebookEntry entry = build_entry(std::move(source), refreshed_at);
  entry.truncated |= too_deep;
  const bool truncated = entry.truncated;
  std::size_t evicted = 0;
  auto updated = NotebookCatalog::update(
      app_data_dir,
      [&](NotebookCatalog& catalog) {
        merge_entry(catalog, std::move(entry));
        evicted = evict_to_limit(catalog);
      },
      [&](const NotebookCatalog& saved) {
        audit_refreshed(evicted, truncated, saved.entries.size());
      });
  return command_failure::display_failure(std::move(updated));
}

std::expected<NotebookCatalogReply, std::string> get_notebook_catalog(const AppDataFolder& app) {
  using namespace catalog_dispatch_detail;
  if (!app.path) return std::unexpected("unknown path");
  return command_failure::display_failure(NotebookCatalog::load(*app.path));
}

}  // namespace qm::catalog_dispatch
