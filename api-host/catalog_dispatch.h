// The notebook catalog's command side: the refresh that rebuilds the open
// notebook's entry in the catalog (svc-file/notebook_catalog.h) from its tree
// and canvases, and the command `get_notebook_catalog` that answers the
// stored catalog.
//
// The refresh runs inside `open_notebook`, `open_or_create_notebook`,
// `archive_node` and `retrieve_node`, on the command's own thread, after its
// own work and before its reply (so the catalog and the audit trail hold the
// refresh once the reply is read, and a crash after the reply loses no
// entry), and only when there is an application data folder; a failed
// refresh is audited by the caller and never changes its reply. It holds `NotebookHandle::active`
// for the walk of the tree (each listing takes the connection mutex inside it), releases it, and
// only then takes the catalog's lock for the load, merge, eviction, save and the catalog's events:
// the two are never held together.
//
// Limits of one entry: `title` and page names cut to 512 characters, at most
// 5000 pages, 1000 canvases a page, pages within a budget of 768 KiB of
// compact form, no node more than 64 levels below its root; each cut sets
// the entry's `truncated`. The whole catalog is kept at or under 1 MiB of
// compact form by evicting the entries of other notebooks, oldest
// `last_seen` first.
//
// `get_notebook_catalog` takes no lock and needs no open notebook: a save
// replaces the file by a rename, so it reads the old catalog or the new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "api-host/catalog_records.h"
#include "api-host/notebook_state.h"
#include "platform/app_data.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/notebook_catalog.h"

namespace qm::catalog_dispatch {

inline constexpr std::size_t kMaxNotebookIdBytes = 64;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::uint32_t kMaxDepth = 64;  // levels below a root
inline constexpr std::size_t kMaxTextChars = 512;
inline constexpr std::size_t kMaxPages = 5000;
inline constexpr std::size_t kMaxCanvasesPerPage = 1000;
inline constexpr std::size_t kPageBudgetBytes = 786432;
inline constexpr std::size_t kMaxCatalogBytes = 1048576;

// What the walk of the open notebook found, before the limits are applied.
struct EntrySource {
  std::string notebook_id;
  std::string path;
  std::string title;
  bool is_archived = false;  // the root's flag
  std::vector<notebook_catalog::CatalogPage> pages;
};

// Brings the catalog in `app_data_dir` up to date with the open notebook.
// Call it with no lock of the notebook session held. Errors: "no active
// bundle for catalog refresh", "notebook db unavailable for catalog
// refresh", or those of `collect_pages` and `upsert_entry`; nothing is
// written on any of them.
std::expected<void, std::string> refresh_after_lifecycle(NotebookHandle& handle,
                                                         const std::filesystem::path& app_data_dir);

// Appends the pages below `parent_id`, `depth` levels below its root (1 for
// a root's children), in depth-first order with siblings in position order.
// `archived` is the flag the parent passes down. Sets `too_deep` instead of
// listing a parent past kMaxDepth. Stops once `pages` holds more than
// kMaxPages: `build_entry` cuts the rest anyway and marks the entry
// truncated, which the one page over the limit already makes it. Runs on a
// connection the caller holds
// locked, so that the whole walk is one hold (a search backfill running
// meanwhile takes the lock between its batches, and a walk that took it
// once per node would wait for a batch at every node). Errors: a listing's
// display text.
std::expected<void, std::string> collect_pages(sqlite::Database& db, const std::string& parent_id,
                                               std::uint32_t depth, bool archived,
                                               std::vector<notebook_catalog::CatalogPage>& pages,
                                               bool& too_deep);

// The page with its canvases in stacking order, archived ones included.
std::expected<notebook_catalog::CatalogPage, std::string> page_entry(sqlite::Database& db,
                                                                     const std::string& id,
                                                                     const std::string& name,
                                                                     bool archived);

// The entry of `source` refreshed at `refreshed_at`, cut to the limits, with
// `truncated` set when anything was cut.
notebook_catalog::CatalogNotebookEntry build_entry(EntrySource source, std::int64_t refreshed_at);

// Checks the id and path (before any lock or file access), then under the
// catalog's lock: loads the catalog, puts the built entry at its end in
// place of every entry of the same notebook, evicts other notebooks' entries
// while the catalog is over kMaxCatalogBytes, saves, and audits
// "notebook_catalog.evicted", ".truncated" and ".refreshed" on
// `quillmark.bundle_lifecycle`. Errors: the rejection texts, or the display
// text of the catalog's load or save error (no event then).
std::expected<void, std::string> upsert_entry(const std::filesystem::path& app_data_dir,
                                              EntrySource source, bool too_deep,
                                              std::int64_t refreshed_at);

// The command: the stored catalog, or "unknown path" without an application
// data folder, or the display text of the load error.
std::expected<NotebookCatalogReply, std::string> get_notebook_catalog(const AppDataFolder& app);

}  // namespace qm::catalog_dispatch
