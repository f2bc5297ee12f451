// The listing of a destination's generations over keys and manifests that
// anyone with access to the destination may have stored: each line of the
// input is a stored key, a tab and the object's bytes ("\t" and "\n" inside
// them are not expressible, which no reader needs). A listed id is looked up
// only in the form a run writes; both lists come back in id order, each
// generation once per key that names it.
#include <algorithm>
#include <string>
#include <string_view>

#include "backup/engine/generations.h"
#include "fuzz/fuzz_support.h"
#include "testing/backup/memory_transport.h"

int qm::fuzz::generation_listing_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  std::string_view text = fuzz::as_text(data, size);
  testing::MemoryTransport destination;
  std::size_t keys_naming_generations = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t tab = std::min(line.find('\t'), line.size());
    const std::string key(line.substr(0, tab));
    destination.plant(key, std::string(line.substr(std::min(tab + 1, line.size()))));

    const auto id = generations::listed_generation_id(key);
    if (!id) continue;
    ++keys_naming_generations;
    fuzz::expect(std::ranges::none_of(*id, [](char c) { return c >= 'A' && c <= 'Z'; }),
                 "a listed id is looked up in small letters");
    fuzz::expect(destination::manifest_object_key(*id).has_value(),
                 "a listed id forms a valid manifest key");
  }
  auto listing = generations::list_with_unreadable(destination);
  fuzz::expect(listing.has_value(), "the double never fails a listing");
  const auto by_id = [](const auto& a, const auto& b) { return a.generation_id < b.generation_id; };
  fuzz::expect(std::ranges::is_sorted(listing->readable, by_id), "readable ones in id order");
  fuzz::expect(std::ranges::is_sorted(listing->unreadable, by_id), "unreadable ones in id order");
  fuzz::expect(listing->readable.size() + listing->unreadable.size() <= keys_naming_generations + 1,
               "no generation without a key naming it");
  return 0;
}
