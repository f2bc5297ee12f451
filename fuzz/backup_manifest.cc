// The backup manifest: the plaintext bytes of a generation's manifest object
// read as the listing and verification read them. A manifest read is written
// again, and that text reads back to the same text.
#include "backup/destination/backup_manifest.h"

#include "fuzz/fuzz_support.h"

int qm::fuzz::backup_manifest_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  auto manifest = destination::BackupManifest::parse(fuzz::as_text(data, size));
  if (!manifest) return 0;
  auto text = manifest->to_json();
  fuzz::expect(text.has_value(), "a manifest read can be written");
  auto again = destination::BackupManifest::parse(*text);
  fuzz::expect(again.has_value(), "a manifest written reads back");
  auto text_again = again->to_json();
  fuzz::expect(text_again.has_value() && *text_again == *text,
               "a manifest written reads back the same");
  return 0;
}
