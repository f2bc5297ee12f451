// A generation delete's record in the work folder: its bytes read as the
// lease that finishes it reads them. A record read is written back as one
// line that reads to the same record.
#include "backup/format/delete_record.h"

#include "fuzz/fuzz_support.h"

int qm::fuzz::delete_record_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  auto record = DeleteRecord::from_json(fuzz::as_text(data, size));
  if (!record) return 0;
  const std::string text = record->to_json();
  fuzz::expect(text.find('\n') == std::string::npos, "a record is one line");
  fuzz::expect(DeleteRecord::from_json(text) == *record, "a record written reads back the same");
  return 0;
}
