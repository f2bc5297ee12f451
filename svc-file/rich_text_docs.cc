#include "svc-file/rich_text_docs.h"

#include <sqlite3.h>

#include "svc-file/errors/instance.h"

namespace qm::rich_text_docs {
namespace rich_text_docs_detail {

using satellite_doc::DocTable;

}  // namespace rich_text_docs_detail

SvcResult<std::optional<SatelliteDoc>> get(sqlite::Database& db, std::string_view instance_id) {
  using namespace rich_text_docs_detail;
  return satellite_doc::select(db, DocTable::rich_text, instance_id);
}

SvcResult<void> seed(sqlite::Database& db, std::string_view instance_id,
                     std::uint32_t schema_version, bool heading) {
  using namespace rich_text_docs_detail;
  auto inserted = satellite_doc::insert(db, DocTable::rich_text, instance_id,
                                        seed_document(heading), schema_version);
  if (inserted) return {};
  if (inserted.error().extended_code == SQLITE_CONSTRAINT_FOREIGNKEY) {
    return std::unexpected(svc_error::InstanceNotFound{std::string(instance_id)});
  }
  return std::unexpected(sqlite_error(inserted.error()));
}

SvcResult<void> update(sqlite::Database& db, std::string_view instance_id, std::string_view data,
                       std::uint32_t schema_version) {
  using namespace rich_text_docs_detail;
  return satellite_doc::update(db, DocTable::rich_text, instance_id, data, schema_version);
}

SvcResult<std::optional<SatelliteDoc>> load(const NotebookBundle& notebook,
                                            std::string_view instance_id) {
  using namespace rich_text_docs_detail;
  return satellite_doc::load(notebook, DocTable::rich_text, instance_id);
}

SvcResult<void> initialize(const NotebookBundle& notebook, std::string_view instance_id,
                           std::uint32_t schema_version, bool heading,
                           const bundle::AlsoCommit<void>& also) {
  return satellite_doc::in_write_transaction(
      notebook,
      [&](sqlite::Database& db) { return seed(db, instance_id, schema_version, heading); }, also);
}

SvcResult<void> save(const NotebookBundle& notebook, std::string_view instance_id,
                     std::string_view data, std::uint32_t schema_version,
                     const bundle::AlsoCommit<void>& also) {
  return satellite_doc::in_write_transaction(
      notebook, [&](sqlite::Database& db) { return update(db, instance_id, data, schema_version); },
      also);
}

}  // namespace qm::rich_text_docs
