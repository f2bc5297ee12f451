#include "svc-search/query_reading.h"

#include <algorithm>
#include <limits>

namespace qm::records {

namespace query_reading_detail {

std::uint32_t reply_offset(std::uint64_t offset) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(offset, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace query_reading_detail

void Codec<SearchDiagnostic>::write(JsonWriter& writer, const SearchDiagnostic& notice) {
  using namespace query_reading_detail;
  writer.begin_object();
  writer.key("start");
  writer.integer(reply_offset(notice.start));
  writer.key("end");
  writer.integer(reply_offset(notice.end));
  writer.key("message");
  writer.string(notice.message);
  writer.end_object();
}

}  // namespace qm::records
