// Taking the destination commands' requests from the JSON text of a call, as
// the program does (CallBody::parse, then `req` by key): the two saves and
// the short-code pairing, whose secrets are read into secure memory. Any
// text either reads or gives the command's failure text.
#include "api-host/backup/destination_records.h"

#include <string_view>

#include "fuzz/fuzz_support.h"
#include "records/arguments.h"

namespace qm::fuzz::destination_records_fuzz {

using namespace qm;

template <class T>
void take(std::string_view command, const records::CallBody& body) {
  auto value = records::extract_argument<T>(command, "req", body);
  if (!value) {
    fuzz::expect(value.error().starts_with("invalid args `req` for command `"),
                 "failures name the key and the command");
  }
}

}  // namespace qm::fuzz::destination_records_fuzz

int qm::fuzz::destination_records_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  auto body = records::CallBody::parse(fuzz::as_text(data, size));
  if (!body) return 0;
  take<SaveObjectStoreDestinationRequest>("save_object_store_destination", *body);
  take<SaveHostDestinationRequest>("save_host_destination", *body);
  take<PairWithShortCodeRequest>("pair_with_short_code", *body);
  return 0;
}
