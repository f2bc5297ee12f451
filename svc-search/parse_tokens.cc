#include "svc-search/parse_tokens.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/text.h"
#include "svc-search/parse.h"
#include "svc-search/query_text.h"

namespace qm::parse {

namespace parse_tokens_detail {

using query_text::char_end;
using query_text::is_white_space_at;

struct ReadPhrase {
  std::vector<std::string_view> words;
  std::size_t end = 0;  // just past the closing quote, or the end of the text
};

// The words of `content` split at white space, empty pieces dropped.
std::vector<std::string_view> split_words(std::string_view content) {
  std::vector<std::string_view> words;
  std::size_t pos = query_text::skip_white_space(content, 0);
  while (pos < content.size()) {
    const std::size_t start = pos;
    while (pos < content.size() && !is_white_space_at(content, pos)) pos = char_end(content, pos);
    words.push_back(content.substr(start, pos - start));
    pos = query_text::skip_white_space(content, pos);
  }
  return words;
}

// The phrase opened by the double quote at `open`, up to the next double
// quote (there is no escape); unterminated, it runs to the end of the text
// and says so.
ReadPhrase read_phrase(std::string_view text, std::size_t open,
                       std::vector<SearchDiagnostic>& notices) {
  const std::size_t close = text.find('"', open + 1);
  if (close == std::string_view::npos) {
    notices.push_back({open, text.size(), "unterminated quoted phrase"});
    return {split_words(text.substr(open + 1)), text.size()};
  }
  return {split_words(text.substr(open + 1, close - open - 1)), close + 1};
}

bool ends_word(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  return c == '"' || c == '(' || c == ')' || is_white_space_at(text, pos);
}

// A minus sign is an exclusion when a character follows that is neither
// white space nor a right parenthesis; otherwise it starts a word.
bool is_exclusion(std::string_view text, std::size_t pos) {
  const std::size_t next = pos + 1;
  return next < text.size() && text[next] != ')' && !is_white_space_at(text, next);
}

std::optional<OpWord> op_word(std::string_view word) {
  if (equals_ascii_ci(word, "and")) return OpWord::and_word;
  if (equals_ascii_ci(word, "or")) return OpWord::or_word;
  if (equals_ascii_ci(word, "not")) return OpWord::not_word;
  return std::nullopt;
}

std::string_view strip_prefix_star(std::string_view value) {
  return value.size() >= 2 && value.back() == '*' ? value.substr(0, value.size() - 1) : value;
}

bool is_ascii_letters(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

WordToken bare_word(std::string_view word) {
  if (is_glob_pattern(word)) return {word, false, true};
  if (word.size() >= 2 && word.back() == '*') return {word.substr(0, word.size() - 1), true, false};
  return {word, false, false};
}

class Tokenizer {
 public:
  Tokenizer(std::string_view text, const QueryVocabulary& vocabulary,
            std::vector<SearchDiagnostic>& notices)
      : text_(text), vocabulary_(vocabulary), notices_(notices) {}

  std::vector<QueryToken> run() {
    std::size_t pos = 0;
    while ((pos = query_text::skip_white_space(text_, pos)) < text_.size()) {
      if (tokens_.size() == kMaxTokens) {
        notices_.push_back({tokens_.back().span.end, text_.size(), "query too long; truncated"});
        break;
      }
      pos = next_token(pos);
    }
    return std::move(tokens_);
  }

 private:
  // Cuts the token starting at `pos`; answers where it ends.
  std::size_t next_token(std::size_t pos) {
    switch (text_[pos]) {
      case '"': {
        ReadPhrase phrase = read_phrase(text_, pos, notices_);
        return add({pos, phrase.end}, PhraseToken{std::move(phrase.words)});
      }
      case '(':
        return add({pos, pos + 1}, LParenToken{});
      case ')':
        return add({pos, pos + 1}, RParenToken{});
      case '-':
        if (is_exclusion(text_, pos)) return add({pos, pos + 1}, MinusToken{});
        return word(pos);
      default:
        return word(pos);
    }
  }

  // The word starting at `start`: an operator, a field filter or a bare word.
  std::size_t word(std::size_t start) {
    std::size_t end = start;
    do {
      end = char_end(text_, end);
    } while (end < text_.size() && !ends_word(text_, end));
    const Span span{start, end};
    const std::string_view word = text_.substr(start, end - start);
    if (const auto op = op_word(word)) return add(span, OpToken{*op});
    if (const std::size_t colon = word.find(':'); colon != std::string_view::npos) {
      const std::string_view prefix = word.substr(0, colon);
      const std::string_view value = word.substr(colon + 1);
      if (const auto domain = vocabulary_.find_field(prefix)) {
        return field(span, prefix, *domain, value);
      }
      if (is_ascii_letters(prefix) && !value.empty() && value.front() != '/') {
        notices_.push_back({start, end, "unknown field: " + std::string(prefix)});
      }
    }
    return add(span, bare_word(word));
  }

  // A field filter; an empty value directly followed by a quoted phrase
  // takes the phrase's words, and the token reaches the phrase's end.
  std::size_t field(Span span, std::string_view name, FieldDomain domain, std::string_view value) {
    if (value.empty() && span.end < text_.size() && text_[span.end] == '"') {
      ReadPhrase phrase = read_phrase(text_, span.end, notices_);
      return add({span.start, phrase.end}, FieldToken{name, domain, std::move(phrase.words)});
    }
    if (domain != FieldDomain::content_glob) value = strip_prefix_star(value);
    return add(span, FieldToken{name, domain, value});
  }

  std::size_t add(Span span, TokenKind kind) {
    tokens_.push_back({span, std::move(kind)});
    return span.end;
  }

  std::string_view text_;
  const QueryVocabulary& vocabulary_;
  std::vector<SearchDiagnostic>& notices_;
  std::vector<QueryToken> tokens_;
};

}  // namespace parse_tokens_detail

std::vector<QueryToken> tokenize(std::string_view text, const QueryVocabulary& vocabulary,
                                 std::vector<SearchDiagnostic>& notices) {
  using namespace parse_tokens_detail;
  return Tokenizer(text, vocabulary, notices).run();
}

}  // namespace qm::parse
