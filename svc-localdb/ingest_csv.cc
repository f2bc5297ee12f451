// The CSV reader: records from the tokenizer, the first one naming the
// columns, then each column's type inferred from its non-empty texts and
// every held row's cells written by that type.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/text.h"
#include "svc-localdb/cells_text.h"
#include "svc-localdb/ingest.h"
#include "svc-localdb/ingest_csv_tokens.h"
#include "svc-localdb/ingest_text.h"

namespace qm::ingest {
namespace ingest_csv_detail {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips an optional sign, then the digits; answers how many digits.
std::size_t skip_digits(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos - start;
}

std::string_view without_plus(std::string_view text) {
  return text.starts_with('+') ? text.substr(1) : text;
}

// An optional sign and one or more ASCII digits.
bool is_integer_text(std::string_view text) {
  std::size_t pos = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  return skip_digits(text, pos) > 0 && pos == text.size();
}

// An optional sign, digits with an optional decimal point (a digit on at
// least one side), an optional exponent with an optional sign. The words
// for infinity and not-a-number are not of this form.
bool is_decimal_text(std::string_view text) {
  std::size_t pos = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  std::size_t digits = skip_digits(text, pos);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    digits += skip_digits(text, pos);
  }
  if (digits == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (skip_digits(text, pos) == 0) return false;
  }
  return pos == text.size();
}

// Whether a decimal text that does not fit a double is too large (rather
// than too small): the power of ten of its first significant digit.
bool overflows(std::string_view text) {
  text = without_plus(text);
  if (text.starts_with('-')) text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = without_plus(text.substr(e + 1));
    const bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    for (const char c : digits) {
      exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);  // far past any double
    }
    if (negative) exponent = -exponent;
  }
  // The power of ten of the first significant digit, from its place
  // around the decimal point; out of range, it is far from zero either way.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == '.' || mantissa[i] == '0') continue;
    const long long place =
        static_cast<long long>(point) - static_cast<long long>(i) - (i < point ? 1 : 0);
    return place + exponent > 0;
  }
  return false;
}

// A number cell: an integer text in the signed 64-bit range is an integer,
// any other decimal text with a finite value a float.
using Number = std::variant<std::int64_t, double>;

std::optional<Number> read_number(std::string_view text) {
  if (is_integer_text(text)) {
    const std::string_view digits = without_plus(text);
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return value;
  }
  if (!is_decimal_text(text)) return std::nullopt;
  const std::string_view digits = without_plus(text);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (overflows(text)) return std::nullopt;
    return digits.starts_with('-') ? -0.0 : 0.0;  // too small: zero
  }
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool is_boolean_text(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower == "true" || lower == "false";
}

// The data rows of the records: all of them, or all after the header.
struct HeldRows {
  const CsvRecords& records;
  std::size_t first;
};

// The hint of a column from its non-empty texts in the held rows.
ColumnTypeHint infer_type(const HeldRows& rows, std::size_t column) {
  bool any = false, numbers = true, booleans = true, dates = true;
  for (std::size_t r = rows.first; r < rows.records.count(); ++r) {
    const std::string_view text = rows.records.field(r, column);
    if (text.empty()) continue;
    any = true;
    numbers = numbers && read_number(text).has_value();
    booleans = booleans && is_boolean_text(text);
    dates = dates && has_date_shape(text);
  }
  if (!any) return ColumnTypeHint::unknown;
  if (numbers) return ColumnTypeHint::number;
  if (booleans) return ColumnTypeHint::boolean;
  if (dates) return ColumnTypeHint::date;
  return ColumnTypeHint::text;
}

void write_cell(CellsTextWriter& cells, std::string_view key, std::string_view text,
                ColumnTypeHint hint, std::uint64_t& cells_truncated) {
  switch (hint.kind()) {
    case ColumnTypeHint::number: {
      const Number n = *read_number(text);
      if (const auto* i = std::get_if<std::int64_t>(&n)) {
        cells.integer(key, *i);
      } else {
        cells.floating(key, std::get<double>(n));
      }
      return;
    }
    case ColumnTypeHint::boolean:
      cells.boolean(key, ascii_lower(text) == "true");
      return;
    default:
      cells.string(key, cut_cell_view(text, cells_truncated));
      return;
  }
}

std::vector<IngestedColumn> columns_of(std::size_t count, bool header_row, const HeldRows& rows) {
  std::vector<IngestedColumn> columns;
  columns.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view named = header_row ? rows.records.field(0, i) : std::string_view();
    columns.push_back({column_key(i), named.empty() ? fallback_name(i) : std::string(named),
                       static_cast<std::int64_t>(i), infer_type(rows, i)});
  }
  return columns;
}

CellsText cells_of(const CsvRecords& records, std::size_t r,
                   const std::vector<IngestedColumn>& columns, std::uint64_t& cells_truncated) {
  CellsTextWriter cells;
  for (std::size_t i = 0; i < records.fields(r); ++i) {
    const std::string_view text = records.field(r, i);
    if (text.empty()) continue;
    write_cell(cells, columns[i].col_key, text, columns[i].type_hint, cells_truncated);
  }
  return std::move(cells).take();
}

}  // namespace ingest_csv_detail

IngestResult<IngestedTable> csv_records(std::string_view bytes, bool header_row) {
  using namespace ingest_csv_detail;
  auto text = prepared_text(bytes);
  if (!text) return std::unexpected(IngestError::EmptyInput);
  // Decoded once, before the fields are found: delimiters, quotes, line
  // ends and blanks are ASCII, which no replaced sequence holds.
  std::string decoded;
  if (!is_valid_utf8(*text)) {
    decoded = to_lossy_utf8(*text);
    text = decoded;
  }

  CsvTokens tokens(*text, detect_delimiter(*text));
  CsvRecords records;
  const std::size_t first_row = header_row ? 1 : 0;
  std::size_t column_count = 0;
  IngestedTable table;
  // Every record counts towards the columns and their limit, also those past
  // the row cap.
  while (tokens.next(records)) {
    const std::size_t fields = records.fields(records.count() - 1);
    if (fields > kMaxColumns) return std::unexpected(IngestError::TooManyColumns);
    column_count = std::max(column_count, fields);
    if (records.count() > first_row + kMaxRows) {
      records.drop_last();
      ++table.rows_truncated;
    }
  }

  const HeldRows rows{records, std::min(first_row, records.count())};
  table.columns = columns_of(column_count, header_row && records.count() > 0, rows);
  table.rows.reserve(records.count() - rows.first);
  for (std::size_t r = rows.first; r < records.count(); ++r) {
    table.rows.push_back(cells_of(records, r, table.columns, table.cells_truncated));
  }
  return table;
}

}  // namespace qm::ingest
