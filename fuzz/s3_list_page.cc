// An object store's listing page, read as the transport reads each page.
// A page that reads holds only keys that pass the key rules.
#include "backup/transport/s3_list_page.h"

#include "backup/objects/object_key.h"
#include "fuzz/fuzz_support.h"

int qm::fuzz::s3_list_page_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  auto page = s3_xml::parse_list_page(std::span(data, size));
  if (!page) return 0;
  for (const auto& meta : page->entries) {
    fuzz::expect(ObjectKey::parse(meta.key).has_value(), "every listed key passes the key rules");
    fuzz::expect(!meta.sha256.has_value(), "a listing carries no digest");
  }
  return 0;
}
