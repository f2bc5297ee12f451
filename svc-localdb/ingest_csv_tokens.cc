#include "svc-localdb/ingest_csv_tokens.h"

#include <algorithm>

#include "svc-localdb/ingest.h"
#include "svc-localdb/ingest_text.h"

namespace qm::ingest {
namespace {

enum class State : std::uint8_t {
  StartField,     // nothing of the field read yet
  Unquoted,       // in a field that did not open with a quote
  Quoted,         // inside the quotes of a field
  QuoteInQuoted,  // a quote read inside quotes: a closing or a doubled one
};

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

std::string trimmed(const std::string& field) {
  const auto first = std::find_if_not(field.begin(), field.end(), is_csv_blank);
  const auto last = std::find_if_not(field.rbegin(), field.rend(), is_csv_blank).base();
  return first < last ? std::string(first, last) : std::string();
}

}  // namespace

char detect_delimiter(std::string_view text) {
  const std::string_view sample = text.substr(0, kDelimiterSample);
  const auto tabs = std::ranges::count(sample, '\t');
  const auto commas = std::ranges::count(sample, ',');
  const auto semicolons = std::ranges::count(sample, ';');
  if (tabs > commas && tabs > semicolons) return '\t';
  if (semicolons > commas) return ';';
  return ',';
}

bool CsvTokens::next(std::vector<std::string>& fields) {
  fields.clear();
  std::string field;
  State state = State::StartField;
  bool started = false;  // a byte of this record has been read
  auto end_field = [&] {
    fields.push_back(trimmed(field));
    field.clear();
    state = State::StartField;
  };

  while (pos_ < text_.size()) {
    const char c = text_[pos_++];
    switch (state) {
      case State::StartField:
        if (is_line_end(c)) {
          if (!started) continue;  // an empty line, or the LF of a CR LF
          end_field();
          return true;
        }
        started = true;
        if (c == '"') {
          state = State::Quoted;
        } else if (c == delimiter_) {
          end_field();
        } else {
          field += c;
          state = State::Unquoted;
        }
        break;
      case State::Unquoted:
        if (c == delimiter_) {
          end_field();
        } else if (is_line_end(c)) {
          end_field();
          return true;
        } else {
          field += c;
        }
        break;
      case State::Quoted:
        if (c == '"') {
          state = State::QuoteInQuoted;
        } else {
          field += c;
        }
        break;
      case State::QuoteInQuoted:
        if (c == '"') {
          field += '"';
          state = State::Quoted;
        } else if (c == delimiter_) {
          end_field();
        } else if (is_line_end(c)) {
          end_field();
          return true;
        } else {
          field += c;  // text after the closing quote joins the field
          state = State::Unquoted;
        }
        break;
    }
  }
  if (!started) return false;
  end_field();
  return true;
}

}  // namespace qm::ingest
