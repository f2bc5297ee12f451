// The format manifest: the bytes of `format.json` read as an open reads them
// (parse_manifest, then check_format). A manifest read is written in the
// file's layout and reads back the same.
#include "fuzz/fuzz_support.h"
#include "svc-file/bundle_manifest.h"

int qm::fuzz::manifest_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  auto manifest = bundle::parse_manifest(fuzz::as_text(data, size));
  if (!manifest) return 0;
  (void)bundle::check_format(*manifest);
  auto text = bundle::serialize_manifest(*manifest);
  fuzz::expect(text.has_value(), "a manifest read can be written");
  auto again = bundle::parse_manifest(*text);
  fuzz::expect(again.has_value() && *again == *manifest, "a manifest written reads back the same");
  return 0;
}
