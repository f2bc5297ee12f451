// The reclaim watermark: the bytes of ".quillmark-backup-reclaim.json" read
// as the reclaim's loader reads them. A record read is written back as six
// lines that read to the same record.
#include "backup/format/reclaim_watermark.h"

#include <algorithm>

#include "fuzz/fuzz_support.h"

int qm::fuzz::reclaim_watermark_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  auto mark = ReclaimWatermark::from_json(fuzz::as_text(data, size));
  if (!mark) return 0;
  const std::string text = mark->to_json();
  fuzz::expect(std::count(text.begin(), text.end(), '\n') == 5, "a watermark is six lines");
  fuzz::expect(ReclaimWatermark::from_json(text) == *mark,
               "a watermark written reads back the same");
  return 0;
}
