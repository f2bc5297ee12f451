// The CSV table reader, as the import and paste commands call it (with a
// header row), and without one. It never fails but on empty text or too
// many columns, and every table it makes keeps the readers' promises; the
// header row takes one record out of the rows and nothing else.
#include "fuzz/fuzz_support.h"
#include "fuzz/ingested_table.h"
#include "svc-localdb/ingest.h"

int qm::fuzz::csv_records_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text = fuzz::as_text(data, size);
  const auto with_header = ingest::csv_records(text, true);
  const auto without = ingest::csv_records(text, false);
  fuzz::expect(with_header.has_value() == without.has_value() &&
                   (with_header || with_header.error() == without.error()),
               "the header row changes no refusal");
  if (!with_header) {
    fuzz::expect(with_header.error() == ingest::IngestError::EmptyInput ||
                     with_header.error() == ingest::IngestError::TooManyColumns,
                 "the CSV reader refuses only empty text and too many columns");
    return 0;
  }
  fuzz::check_table(*with_header, true);
  fuzz::check_table(*without, true);
  fuzz::expect(with_header->columns.size() == without->columns.size(),
               "the header row is counted among the records");
  fuzz::expect(with_header->rows.size() + with_header->rows_truncated + 1 ==
                   without->rows.size() + without->rows_truncated,
               "the header row is one record out of the rows");
  return 0;
}
