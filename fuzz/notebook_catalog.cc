// The notebook catalog: the bytes of `notebook-catalog.json` read as its load
// reads them (the versioned envelope, then the catalog, whose canvases may be
// objects or two-element arrays). A catalog read is written in the file's
// layout and reads back the same, and its compact form (the command's reply)
// reads back the same too.
#include "svc-file/notebook_catalog.h"

#include "fuzz/fuzz_support.h"

int qm::fuzz::notebook_catalog_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using qm::notebook_catalog::NotebookCatalog;
  auto catalog = NotebookCatalog::read_text(qm::fuzz::as_text(data, size));
  if (!catalog) return 0;
  auto again = NotebookCatalog::read_text(NotebookCatalog::file_text(*catalog));
  qm::fuzz::expect(again.has_value() && *again == *catalog,
                   "a catalog written reads back the same");
  const std::string compact = NotebookCatalog::compact_text(*catalog);
  auto reply = NotebookCatalog::read_text(R"({"schema_version":1,"payload":)" + compact + "}");
  qm::fuzz::expect(reply.has_value() && *reply == *catalog,
                   "a catalog's compact form reads back the same");
  return 0;
}
