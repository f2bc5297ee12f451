// A paired host's replies: any bytes read as each record the host transport
// reads (head, list, space), as a 404 body, as a refusal's body and as the
// host's marker. A
// marker id read is written back as a marker that reads to the same id.
#include "backup/transport/host_replies.h"

#include <span>

#include "backup/objects/destination_marker.h"
#include "fuzz/fuzz_support.h"

int qm::fuzz::host_replies_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)host_replies::read_head(bytes);
  if (const auto list = host_replies::read_list(bytes)) {
    fuzz::expect(list->objects.size() <= size, "no more entries than the reply could hold");
  }
  (void)host_replies::read_space(bytes);
  (void)host_replies::says_object_missing(bytes);
  (void)host_replies::read_refusal(bytes);
  const auto id = host_replies::read_marker(bytes);
  if (!id) return 0;
  fuzz::expect(!id->empty(), "a marker read names a destination");
  const auto text = DestinationMarker::to_json(*id);
  fuzz::expect(text.has_value(), "an id read can be written");
  const std::string_view written = *text;
  const auto again = host_replies::read_marker(
      std::span(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
  fuzz::expect(again.has_value() && *again == *id, "a marker written reads back the same id");
  return 0;
}
