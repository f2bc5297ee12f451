// The photo data of a picture's bytes, as the capture of a new picture reads
// it (tag_sync::extract_exif_summary): the walk of the container to its EXIF
// block (svc-file/image_container.h, svc-file/exif_block.h), the block
// pruned, then exiv2 over what is left. exiv2 refusing a block is an empty
// summary; any other exception out of the reader is what the capture answers
// "exif_parser_panicked", not a finding. A summary keeps its own promises.
#include <cmath>
#include <span>

#include "api-host/tag_sync_exif.h"
#include "fuzz/fuzz_support.h"
#include "platform/text.h"

int qm::fuzz::exif_summary_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  tag_sync::ExifSummary summary;
  try {
    summary = tag_sync::extract_exif_summary(std::span(data, size));
  } catch (...) {
    return 0;
  }
  if (summary.capture) {
    fuzz::expect(summary.capture->epoch_secs > 0, "a capture time is after the epoch");
    fuzz::expect(summary.capture->iso8601.size() == 20, "a capture time is written in full");
  }
  if (summary.position) {
    fuzz::expect(std::fabs(summary.position->lat) <= 90, "a latitude is at most 90 degrees");
    fuzz::expect(std::fabs(summary.position->lon) <= 180, "a longitude is at most 180 degrees");
  }
  if (summary.camera) {
    fuzz::expect(!summary.camera->empty() && is_valid_utf8(*summary.camera) &&
                     count_chars(*summary.camera) <= tag_sync::kMaxCameraChars,
                 "a camera text is valid, not empty and at most 1,000 characters");
  }
  return 0;
}
