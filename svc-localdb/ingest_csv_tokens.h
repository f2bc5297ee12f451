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

// The records read so far, their fields one after another in one buffer:
// a table of many short fields costs a few large allocations, not a few
// per row.
class CsvRecords {
 public:
  std::size_t count() const { return first_field_.size(); }
  // How many fields record `r` has.
  std::size_t fields(std::size_t r) const { return field_limit(r) - first_field_[r]; }
  // Field `i` of record `r`; empty past the record's last field.
  std::string_view field(std::size_t r, std::size_t i) const;
  // Forgets the last record.
  void drop_last();

 private:
  friend class CsvTokens;
  std::size_t field_limit(std::size_t r) const {
    return r + 1 < count() ? first_field_[r + 1] : ends_.size();
  }

  std::string bytes_;
  std::vector<std::size_t> ends_;         // where each field ends in bytes_
  std::vector<std::size_t> first_field_;  // each record's first entry in ends_
};

class CsvTokens {
 public:
  CsvTokens(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {}

  // Appends the next record's fields, unquoted and trimmed (bytes as they
  // stand); false at the end of the text.
  bool next(CsvRecords& records);

 private:
  // Appends the bytes up to the next delimiter or line end (or the end).
  void copy_unquoted(std::string& out);
  // Appends the bytes up to the next quote (or the end).
  void copy_quoted(std::string& out);

  std::string_view text_;
  char delimiter_;
  std::size_t pos_ = 0;
};

}  // namespace qm::ingest
