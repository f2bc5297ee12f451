// The stored JSON texts behind the search index, read as the extractors read
// them: a rich-text document, a canvas's settings and a table cell. Rows come
// out title before body and caption before alt, never blank, in UTF-8; a
// cell keeps at most 1,000 characters.
#include "fuzz/fuzz_support.h"
#include "platform/text.h"
#include "svc-search/extract.h"

namespace qm::fuzz::rich_text_fuzz {

using qm::search_index::Field;
using qm::search_index::IndexRow;

void expect_rows(const std::vector<IndexRow>& rows, Field first, Field second) {
  qm::fuzz::expect(rows.size() <= 2, "at most two rows");
  for (const IndexRow& row : rows) {
    qm::fuzz::expect(!qm::trim_unicode_white_space(row.text).empty(), "no blank row");
    qm::fuzz::expect(qm::is_valid_utf8(row.text), "rows hold UTF-8");
    qm::fuzz::expect(row.field == first || row.field == second, "rows of their fields");
  }
  if (rows.size() == 2) {
    qm::fuzz::expect(rows[0].field == first && rows[1].field == second, "rows in their order");
  }
}

}  // namespace qm::fuzz::rich_text_fuzz

int qm::fuzz::rich_text_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text = fuzz::as_text(data, size);
  expect_rows(extract::rich_text_rows("page", "canvas", text), Field::title, Field::body);
  expect_rows(extract::picture_caption_rows("canvas", "page", text), Field::caption, Field::alt);
  if (const auto cell = extract::read_json(text)) {
    const auto rows = extract::dataset_cell_rows("ds", "row", "page", "col", *cell);
    fuzz::expect(rows.size() <= 1, "at most one cell row");
    if (!rows.empty()) fuzz::expect(count_chars(rows[0].text) <= 1000, "at most 1,000 characters");
  }
  return 0;
}
