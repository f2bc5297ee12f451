// The notebook catalog: the notebooks opened on this computer, each with the
// folder it was last opened from, its title, and the pages and canvases it
// held when it was last refreshed, kept in `notebook-catalog.json` in the
// application's files folder (platform/app_data.h), inside the versioned
// envelope (svc-file/on_disk.h) at version 1. The front end lists notebooks
// from it without opening any.
//
// One JSON form serves the file's payload, the reply of the catalog command
// and the size the refresh measures: every key of a record in declaration
// order, except that an entry's `is_archived` and a page's
// `archived_ancestor` are written only when true. Reading is strict: a
// missing required key or a value of the wrong kind makes the whole file
// malformed; nothing is skipped or repaired, and a malformed or newer file
// stays as it is until the user replaces it. Reading enforces none of the
// refresh's limits.
//
// Saves and updates take the catalog's one write lock, shared with no other
// file; `update` holds it from the load to the end of its report, so two
// updates never interleave. Loads take none. Nothing here resolves the
// application data folder: callers pass it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "records/record.h"

namespace qm::notebook_catalog {

// One canvas on a page, whatever its lifecycle. Read from an object or from
// a two-element array [id, kind].
struct CatalogCanvas {
  std::string id;
  std::string kind;  // as stored: "rich_text", "sketch", "picture", ...

  static constexpr auto kRecord =
      records::record<CatalogCanvas>("CatalogCanvas", records::field("id", &CatalogCanvas::id),
                                     records::field("kind", &CatalogCanvas::kind));

  friend bool operator==(const CatalogCanvas&, const CatalogCanvas&) = default;
};

// One page of a notebook with its canvases in stacking order.
struct CatalogPage {
  std::string id;
  std::string name;
  bool archived_ancestor = false;  // the page or a node above it is archived
  std::vector<CatalogCanvas> canvases;

  static constexpr auto kRecord = records::record<CatalogPage>(
      "CatalogPage", records::field("id", &CatalogPage::id),
      records::field("name", &CatalogPage::name),
      records::defaulted("archived_ancestor", &CatalogPage::archived_ancestor),
      records::field("canvases", &CatalogPage::canvases));

  // Appends the page's compact form to `out`.
  static void serialize(const CatalogPage& page, std::string& out);

  friend bool operator==(const CatalogPage&, const CatalogPage&) = default;
};

// One notebook, keyed by `notebook_id`.
struct CatalogNotebookEntry {
  std::string notebook_id;
  std::string path;            // the bundle root it was last opened from
  std::string title;           // its root's name; empty without a notebook root
  std::int64_t last_seen = 0;  // Unix seconds of the refresh that wrote it
  bool truncated = false;      // the refresh left something out
  bool is_archived = false;    // the root's flag
  std::vector<CatalogPage> pages;

  static constexpr auto kRecord = records::record<CatalogNotebookEntry>(
      "CatalogNotebookEntry", records::field("notebook_id", &CatalogNotebookEntry::notebook_id),
      records::field("path", &CatalogNotebookEntry::path),
      records::field("title", &CatalogNotebookEntry::title),
      records::field("last_seen", &CatalogNotebookEntry::last_seen),
      records::defaulted("truncated", &CatalogNotebookEntry::truncated),
      records::defaulted("is_archived", &CatalogNotebookEntry::is_archived),
      records::field("pages", &CatalogNotebookEntry::pages));

  friend bool operator==(const CatalogNotebookEntry&, const CatalogNotebookEntry&) = default;
};

// The whole catalog, entries from the least to the most recently refreshed.
struct NotebookCatalog {
  std::vector<CatalogNotebookEntry> entries;

  static constexpr auto kRecord = records::record<NotebookCatalog>(
      "NotebookCatalog", records::defaulted("entries", &NotebookCatalog::entries));

  // The version of the file's envelope that is written and read.
  static constexpr std::uint32_t kFileVersion = 1;

  // The stored catalog of the application data folder `app_data`; empty
  // when there is no file or it is empty. Errors: CatalogIo ("read"),
  // CatalogMalformed, CatalogFutureSchema. Never writes.
  static SvcResult<NotebookCatalog> load(const std::filesystem::path& app_data);

  // The catalog of a file's text, as `load` reads it (empty: no entries).
  static SvcResult<NotebookCatalog> read_text(std::string_view text);
  // The text `save` writes.
  static std::string file_text(const NotebookCatalog& catalog);
  // The compact form: the reply of the catalog command.
  static std::string compact_text(const NotebookCatalog& catalog);

  // Replaces the stored catalog, under the write lock; the `quillmark`
  // folder is made when missing. Errors: CatalogIo with the stage.
  static SvcResult<void> save(const std::filesystem::path& app_data,
                              const NotebookCatalog& catalog);

  // Load, `change`, save, then `saved` with what was saved — all under the
  // write lock. A failed load or save runs none of the later steps and
  // leaves the file as it was.
  static SvcResult<void> update(const std::filesystem::path& app_data,
                                const std::function<void(NotebookCatalog&)>& change,
                                const std::function<void(const NotebookCatalog&)>& saved);

  friend bool operator==(const NotebookCatalog&, const NotebookCatalog&) = default;
};

}  // namespace qm::notebook_catalog

namespace qm::records {

// The two records whose false flag is left out of every written form; they
// read by their declared fields like any record.
template <>
struct Codec<notebook_catalog::CatalogPage> {
  static bool read(Reader& reader, const JsonNode& node, notebook_catalog::CatalogPage& out);
  static void write(JsonWriter& writer, const notebook_catalog::CatalogPage& page);
};

template <>
struct Codec<notebook_catalog::CatalogNotebookEntry> {
  static bool read(Reader& reader, const JsonNode& node,
                   notebook_catalog::CatalogNotebookEntry& out);
  static void write(JsonWriter& writer, const notebook_catalog::CatalogNotebookEntry& entry);
};

}  // namespace qm::records
