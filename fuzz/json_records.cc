// The JSON table reader, as the import commands call it: every table it
// makes keeps the readers' promises, and a refusal is one of its four words.
#include "fuzz/fuzz_support.h"
#include "fuzz/ingested_table.h"
#include "svc-localdb/ingest.h"

int qm::fuzz::json_records_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const auto table = ingest::json_records(fuzz::as_text(data, size));
  if (!table) return 0;  // every IngestError is a word of this reader's
  // The member names of an object at the top are kept whole.
  const bool member_table = table->columns.size() == 2 && table->columns[0].name == "Key" &&
                            table->columns[1].name == "Value";
  fuzz::check_table(*table, false, member_table ? "c0" : "");
  return 0;
}
