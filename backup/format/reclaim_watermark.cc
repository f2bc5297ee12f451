/*
 * Converts the reclaim counters to indented JSON text and back, leaving layout and parsing to the
 * records functions.
 */
#include "backup/format/reclaim_watermark.h"

namespace qm {

std::string ReclaimWatermark::to_json() const {
  return records::to_text(*this, records::Layout::pretty);
}

std::expected<ReclaimWatermark, records::TextError> ReclaimWatermark::from_json(
    std::string_view bytes) {
  return records::read_object_text<ReclaimWatermark>(bytes);
}

}  // namespace qm
