/*
 * Converts a `DeleteRecord` to compact JSON and back, leaving both directions to the records
 * engine.
 */
#include "backup/format/delete_record.h"

namespace qm {

std::string DeleteRecord::to_json() const {
  return records::to_text(*this, records::Layout::compact);
}

std::expected<DeleteRecord, records::TextError> DeleteRecord::from_json(std::string_view bytes) {
  return records::read_object_text<DeleteRecord>(bytes);
}

}  // namespace qm
