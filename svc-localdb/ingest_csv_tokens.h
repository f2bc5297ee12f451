// The CSV tokenizer of the table reader: records of fields from CSV text, as
// lenient as a spreadsheet's own reader.
//
// - Records end at LF, CR or CR LF; a line break inside quotes belongs to
//   the field. A line with no byte at all is no record; a line of blanks is a
//   record of one field.
// - A quote opens a field only as its first byte; anywhere else it is an
//   ordinary character. Inside quotes a doubled quote stands for one.
// - Text after a closing quote, up to the next delimiter or line end, is
//   appended to the field: `"a"b,c` gives `ab` and `c`.
// - Quotes left open run to the end of the text.
// - Every field is trimmed of space, tab, LF, FF and CR at both ends after
//   unquoting, so quotes do not keep blanks.
//
// Records may have any number of fields; the tokenizer never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::ingest {

// Tab when the sample (the first kDelimiterSample bytes) holds more tabs
// than commas and than semicolons; else semicolon when it holds more
// semicolons than commas; else comma. Quoted text counts too.
char detect_delimiter(std::string_view text);

class CsvTokens {
 public:
  CsvTokens(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {}

  // The next record's fields, unquoted and trimmed (bytes as they stand);
  // false at the end of the text.
  bool next(std::vector<std::string>& fields);

 private:
  std::string_view text_;
  char delimiter_;
  std::size_t pos_ = 0;
};

}  // namespace qm::ingest
