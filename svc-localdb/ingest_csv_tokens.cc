#include "svc-localdb/ingest_csv_tokens.h"

#include <algorithm>
#include <cstring>

#include "svc-localdb/ingest.h"
#include "svc-localdb/ingest_text.h"

namespace qm::ingest {
namespace csv_tokens_detail {

enum class State : std::uint8_t {
  StartField,     // nothing of the field read yet
  Unquoted,       // in a field that did not open with a quote
  Quoted,         // inside the quotes of a field
  QuoteInQuoted,  // a quote read inside quotes: a closing or a doubled one
};

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Trims the blanks at both ends of the field that begins at `start`.
void trim_from(std::string& bytes, std::size_t start) {
  while (bytes.size() > start && is_csv_blank(bytes.back())) bytes.pop_back();
  std::size_t first = start;
  while (first < bytes.size() && is_csv_blank(bytes[first])) ++first;
  bytes.erase(start, first - start);
}

}  // namespace csv_tokens_detail

char detect_delimiter(std::string_view text) {
  const std::string_view sample = text.substr(0, kDelimiterSample);
  const auto tabs = std::ranges::count(sample, '\t');
  const auto commas = std::ranges::count(sample, ',');
  const auto semicolons = std::ranges::count(sample, ';');
  if (tabs > commas && tabs > semicolons) return '\t';
  if (semicolons > commas) return ';';
  return ',';
}

std::string_view CsvRecords::field(std::size_t r, std::size_t i) const {
  const std::size_t at = first_field_[r] + i;
  if (at >= field_limit(r)) return {};
  const std::size_t begin = at == 0 ? 0 : ends_[at - 1];
  return std::string_view(bytes_).substr(begin, ends_[at] - begin);
}

void CsvRecords::drop_last() {
  const std::size_t first = first_field_.back();
  bytes_.resize(first == 0 ? 0 : ends_[first - 1]);
  ends_.resize(first);
  first_field_.pop_back();
}

void CsvTokens::copy_unquoted(std::string& out) {
  using csv_tokens_detail::is_line_end;
  const std::size_t start = pos_;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == delimiter_ || is_line_end(c)) break;
    ++pos_;
  }
  out.append(text_.data() + start, pos_ - start);
}

void CsvTokens::copy_quoted(std::string& out) {
  const char* const from = text_.data() + pos_;
  const void* quote = std::memchr(from, '"', text_.size() - pos_);
  const std::size_t n = quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - from)
                              : text_.size() - pos_;
  out.append(from, n);
  pos_ += n;
}

bool CsvTokens::next(CsvRecords& records) {
  using State = csv_tokens_detail::State;
  using csv_tokens_detail::is_line_end;
  std::string& bytes = records.bytes_;
  const std::size_t bytes_before = bytes.size();
  const std::size_t fields_before = records.ends_.size();
  std::size_t field_start = bytes.size();
  State state = State::StartField;
  bool started = false;  // a byte of this record has been read
  auto end_field = [&] {
    csv_tokens_detail::trim_from(bytes, field_start);
    records.ends_.push_back(bytes.size());
    field_start = bytes.size();
    state = State::StartField;
  };

  while (pos_ < text_.size()) {
    const char c = text_[pos_++];
    switch (state) {
      case State::StartField:
        if (is_line_end(c)) {
          if (!started) continue;  // an empty line, or the LF of a CR LF
          end_field();
          records.first_field_.push_back(fields_before);
          return true;
        }
        started = true;
        if (c == '"') {
          state = State::Quoted;
          copy_quoted(bytes);
        } else if (c == delimiter_) {
          end_field();
        } else {
          bytes += c;
          state = State::Unquoted;
          copy_unquoted(bytes);
        }
        break;
      case State::Unquoted:
        // copy_unquoted stopped here: a delimiter or a line end.
        end_field();
        if (is_line_end(c)) {
          records.first_field_.push_back(fields_before);
          return true;
        }
        break;
      case State::Quoted:
        // copy_quoted stopped here: a quote.
        state = State::QuoteInQuoted;
        break;
      case State::QuoteInQuoted:
        if (c == '"') {
          bytes += '"';
          state = State::Quoted;
          copy_quoted(bytes);
        } else if (c == delimiter_) {
          end_field();
        } else if (is_line_end(c)) {
          end_field();
          records.first_field_.push_back(fields_before);
          return true;
        } else {
          bytes += c;  // text after the closing quote joins the field
          state = State::Unquoted;
          copy_unquoted(bytes);
        }
        break;
    }
  }
  if (!started) {
    bytes.resize(bytes_before);
    return false;
  }
  end_field();
  records.first_field_.push_back(fields_before);
  return true;
}

}  // namespace qm::ingest
