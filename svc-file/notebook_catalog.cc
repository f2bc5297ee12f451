/*
 * Loads, saves and renders the notebook catalog. Access to the stored file goes through OnDisk
 * with one shared descriptor, so loading, saving and updating agree on name, version, lock and
 * access. The codecs at the end write the records for both the file's payload and the compact
 * text; they are spelled out by hand to leave false flags out, while reading follows the declared
 * fields. A field added to either of those records therefore has to be added to its writer here as
 * well.
 */
#include "svc-file/notebook_catalog.h"

#include "platform/app_data.h"
#include "svc-file/on_disk.h"

namespace qm::notebook_catalog {
namespace notebook_catalog_detail {

// The lock is built on the first call, which C++ makes safe between threads. The descriptor below
// stores this function's address, which is a constant, and so can itself be constexpr.
OnDiskWriteLock& catalog_lock() {
  static OnDiskWriteLock lock;
  return lock;
}

constexpr OnDiskKind kCatalogFile{"notebook-catalog.json", NotebookCatalog::kFileVersion,
                                  OnDiskFamily::catalog,   FolderLinks::followed,
                                  &catalog_lock,           FileAccess::owner_only};

}  // namespace notebook_catalog_detail

void CatalogPage::serialize(const CatalogPage& page, std::string& out) {
  records::JsonWriter writer(out);
  records::write(writer, page);
}

SvcResult<NotebookCatalog> NotebookCatalog::load(const std::filesystem::path& app_data) {
  using namespace notebook_catalog_detail;
  // The last argument is the catalog returned when the file is missing or has zero bytes.
  return OnDisk::read_file(app_files_folder(app_data), kCatalogFile, NotebookCatalog{});
}

SvcResult<NotebookCatalog> NotebookCatalog::read_text(std::string_view text) {
  using namespace notebook_catalog_detail;
  return OnDisk::read_text(text, kCatalogFile, NotebookCatalog{});
}

std::string NotebookCatalog::file_text(const NotebookCatalog& catalog) {
  using namespace notebook_catalog_detail;
  return OnDisk::envelope_text(kCatalogFile.current_version, catalog);
}

std::string NotebookCatalog::compact_text(const NotebookCatalog& catalog) {
  return records::to_text(catalog);
}

SvcResult<void> NotebookCatalog::save(const std::filesystem::path& app_data,
                                      const NotebookCatalog& catalog) {
  using namespace notebook_catalog_detail;
  return OnDisk::write_file(app_files_folder(app_data), kCatalogFile, catalog);
}

SvcResult<void> NotebookCatalog::update(const std::filesystem::path& app_data,
                                        const std::function<void(NotebookCatalog&)>& change,
                                        const std::function<void(const NotebookCatalog&)>& saved) {
  using namespace notebook_catalog_detail;
  auto updated = OnDisk::update_file(
      app_files_folder(app_data), kCatalogFile, NotebookCatalog{},
      [&](NotebookCatalog& catalog) {
        // `change` returns nothing, so the wrapper answers true each time: the catalog is saved
        // even if `change` altered nothing.
        change(catalog);
        return true;
      },
      saved);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

}  // namespace qm::notebook_catalog

namespace qm::records {

using notebook_catalog::CatalogNotebookEntry;
using notebook_catalog::CatalogPage;

bool Codec<CatalogPage>::read(Reader& reader, const JsonNode& node, CatalogPage& out) {
  return read_declared(reader, node, out);
}

void Codec<CatalogPage>::write(JsonWriter& writer, const CatalogPage& page) {
  writer.begin_object();
  writer.key("id");
  writer.string(page.id);
  writer.key("name");
  writer.string(page.name);
  // Leaving the key out loses nothing, because the field is declared with a default and reads back
  // as false.
  if (page.archived_ancestor) {
    writer.key("archived_ancestor");
    writer.boolean(true);
  }
  writer.key("canvases");
  records::write(writer, page.canvases);
  writer.end_object();
}

bool Codec<CatalogNotebookEntry>::read(Reader& reader, const JsonNode& node,
                                       CatalogNotebookEntry& out) {
  return read_declared(reader, node, out);
}

void Codec<CatalogNotebookEntry>::write(JsonWriter& writer, const CatalogNotebookEntry& entry) {
  writer.begin_object();
  writer.key("notebook_id");
  writer.string(entry.notebook_id);
  writer.key("path");
  writer.string(entry.path);
  writer.key("title");
  writer.string(entry.title);
  writer.key("last_seen");
  writer.integer(entry.last_seen);
  // Written even when false, unlike `is_archived` below, although the reader would accept its
  // absence too.
  writer.key("truncated");
  writer.boolean(entry.truncated);
  if (entry.is_archived) {
    writer.key("is_archived");
    writer.boolean(true);
  }
  writer.key("pages");
  records::write(writer, entry.pages);
  writer.end_object();
}

}  // namespace qm::records
