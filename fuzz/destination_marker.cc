// The destination marker: the bytes of ".quillmark-backup-destination.json"
// read as an opening reads them. An id read is written back as a marker that
// reads to the same id.
#include "backup/objects/destination_marker.h"

#include "fuzz/fuzz_support.h"

int qm::fuzz::destination_marker_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  auto id = DestinationMarker::parse(fuzz::as_text(data, size));
  if (!id) return 0;
  auto text = DestinationMarker::to_json(*id);
  fuzz::expect(text.has_value(), "an id read can be written");
  auto again = DestinationMarker::parse(*text);
  fuzz::expect(again.has_value() && *again == *id, "a marker written reads back the same id");
  return 0;
}
