// The grammar of the advanced query language, lowest precedence first:
//
//   or      := and ("OR" and)*
//   and     := primary (["AND"] primary)*      implicit AND before ( - NOT
//                                               and any word, phrase or field
//   primary := ("-" | "NOT") primary | "(" or ")" | word | phrase | field
//
// Every operand has a polarity: positive (items to include), negative (items
// to exclude) or empty (nothing usable). The tables of combine_and and
// combine_or turn a negative operand into a set difference from a positive
// one, so the finished tree never holds a one-sided negation.
#include "svc-search/parse.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/text.h"
#include "svc-search/parse_tokens.h"
#include "svc-search/query_text.h"
#include "svc-search/query_tree.h"

namespace qm::parse {

namespace parse_detail {

// Parentheses nest at most this deep while parsing.
constexpr int kMaxNesting = 64;

constexpr std::string_view kNegatedOr =
    "a negated term cannot be OR-combined; it needs a positive anchor";

struct Polarity {
  enum class Sign { positive, negative, empty };
  Sign sign = Sign::empty;
  std::optional<SearchAstDto> tree;  // set unless empty

  static Polarity positive(SearchAstDto tree) { return {Sign::positive, std::move(tree)}; }
  static Polarity negative(SearchAstDto tree) { return {Sign::negative, std::move(tree)}; }
  static Polarity empty() { return {}; }
  bool is(Sign s) const { return sign == s; }
  SearchAstDto take() { return std::move(*tree); }
};

Polarity negate(Polarity operand) {
  using enum Polarity::Sign;
  if (operand.is(positive)) return Polarity::negative(operand.take());
  if (operand.is(negative)) return Polarity::positive(operand.take());
  return operand;
}

// l AND r.
Polarity combine_and(Polarity l, Polarity r) {
  using enum Polarity::Sign;
  if (r.is(empty)) return l;
  if (l.is(empty)) return r;
  if (l.is(positive) && r.is(positive))
    return Polarity::positive(search_ast::both(l.take(), r.take()));
  if (l.is(positive)) return Polarity::positive(search_ast::without(l.take(), r.take()));
  if (r.is(positive)) return Polarity::positive(search_ast::without(r.take(), l.take()));
  return Polarity::negative(search_ast::either(l.take(), r.take()));
}

// The index field that a content field searches: the field's own name,
// except that column: searches the column names.
std::string index_field(std::string_view field_name) {
  return equals_ascii_ci(field_name, "column") ? "name" : ascii_lower(field_name);
}

std::string joined(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

class Parser {
 public:
  Parser(std::string_view text, const QueryVocabulary& vocabulary)
      : text_(text), vocabulary_(vocabulary), tokens_(tokenize(text, vocabulary, notices_)) {}

  QueryReading run() && {
    Polarity result = parse_or();
    for (; next_ < tokens_.size(); ++next_) notice(tokens_[next_].span, "unexpected token");
    if (result.is(Polarity::Sign::negative)) {
      notice(whole_text(), "a negated query needs at least one positive term");
    }
    if (!result.is(Polarity::Sign::positive) || rejected_) return {std::move(notices_), {}};
    return finish(result.take());
  }

 private:
  // The tree as the result, unless the tree check refuses it.
  QueryReading finish(SearchAstDto tree) {
    if (const auto refusal = query_tree::check(tree)) {
      notice(whole_text(), std::string(*refusal));
      return {std::move(notices_), {}};
    }
    return {std::move(notices_), std::move(tree)};
  }

  Polarity parse_or() {
    using enum Polarity::Sign;
    Polarity l = parse_and();
    while (next_is_op(OpWord::or_word)) {
      ++next_;
      Polarity r = parse_and();
      if (r.is(empty)) continue;
      if (l.is(empty)) {
        l = std::move(r);
      } else if (l.is(positive) && r.is(positive)) {
        l = Polarity::positive(search_ast::either(l.take(), r.take()));
      } else if (l.is(negative) && r.is(negative)) {
        l = Polarity::negative(search_ast::both(l.take(), r.take()));
      } else {
        notice({0, 0}, std::string(kNegatedOr));  // the negative side is dropped
        if (r.is(positive)) l = std::move(r);
      }
    }
    return l;
  }

  Polarity parse_and() {
    Polarity l = parse_primary();
    while (next_ < tokens_.size()) {
      if (next_is_op(OpWord::and_word)) {
        ++next_;
      } else if (!starts_operand(tokens_[next_].kind)) {
        break;  // a right parenthesis or OR ends the level
      }
      l = combine_and(std::move(l), parse_primary());
    }
    return l;
  }

  // Minus signs and NOTs are counted rather than recursed into: a long run
  // of them costs no stack.
  Polarity parse_primary() {
    bool negated = false;
    while (next_ < tokens_.size() && (std::holds_alternative<MinusToken>(tokens_[next_].kind) ||
                                      next_is_op(OpWord::not_word))) {
      negated = !negated;
      ++next_;
    }
    Polarity operand = parse_operand();
    return negated ? negate(std::move(operand)) : std::move(operand);
  }

  Polarity parse_operand() {
    if (next_ == tokens_.size()) return Polarity::empty();
    const QueryToken& token = tokens_[next_++];
    if (query_text::holds_nul(text_.substr(token.span.start, token.span.end - token.span.start))) {
      return reject(token.span, std::string(query_text::kNulInWord));
    }
    return std::visit(
        [&](const auto& kind) {
          using K = std::remove_cvref_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, LParenToken>) {
            return group(token.span);
          } else if constexpr (std::is_same_v<K, WordToken>) {
            return word(kind, token.span);
          } else if constexpr (std::is_same_v<K, PhraseToken>) {
            return phrase(kind);
          } else if constexpr (std::is_same_v<K, FieldToken>) {
            return field(kind, token.span);
          } else {  // a right parenthesis, AND or OR where an operand belongs
            notice(token.span, "unexpected operator");
            return Polarity::empty();
          }
        },
        token.kind);
  }

  // After a left parenthesis: the group up to its right parenthesis; a group
  // nested too deep is skipped whole.
  Polarity group(Span open) {
    ++depth_;
    Polarity inner = Polarity::empty();
    if (depth_ > kMaxNesting) {
      notice(open, "query nesting too deep");
      skip_group();
    } else {
      inner = parse_or();
      if (next_ < tokens_.size() && std::holds_alternative<RParenToken>(tokens_[next_].kind)) {
        ++next_;
      } else {
        notice(open, "unmatched '('");
      }
    }
    --depth_;
    return inner;
  }

  // Skips every token up to and including the right parenthesis that
  // matches an opened one.
  void skip_group() {
    for (std::size_t open = 1; next_ < tokens_.size() && open > 0; ++next_) {
      if (std::holds_alternative<LParenToken>(tokens_[next_].kind)) ++open;
      if (std::holds_alternative<RParenToken>(tokens_[next_].kind)) --open;
    }
  }

  Polarity word(const WordToken& word, Span span) {
    if (word.glob) return glob_leaf(word.text, std::nullopt, span);
    return positive_leaf(SearchLeafDto::Text{std::string(word.text), word.prefix});
  }

  static Polarity phrase(const PhraseToken& phrase) {
    if (phrase.words.empty()) return Polarity::empty();
    return positive_leaf(
        SearchLeafDto::Phrase{std::vector<std::string>(phrase.words.begin(), phrase.words.end())});
  }

  Polarity field(const FieldToken& field, Span span) {
    const std::string value = std::visit(
        [](const auto& v) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::string_view>) {
            return std::string(v);
          } else {
            return joined(v);
          }
        },
        field.value);
    switch (field.domain) {
      case FieldDomain::kind_word:
        if (!resolve_kind_word(value)) return reject(span, "unknown kind: " + value);
        return positive_leaf(SearchLeafDto::Kind{value});
      case FieldDomain::tag_name:
        if (query_text::is_blank(value)) return Polarity::empty();
        return positive_leaf(SearchLeafDto::Tag{value});
      case FieldDomain::date_literal:
        return date_filter(field.name, value, span);
      case FieldDomain::scope_name: {
        auto node_id = vocabulary_.find_scope(value);
        if (!node_id) return reject(span, "unknown notebook or section: " + value);
        return positive_leaf(SearchLeafDto::Scope{std::move(*node_id)});
      }
      case FieldDomain::content_glob:
        return glob_leaf(value, index_field(field.name), span);
      case FieldDomain::free_text:
        break;  // no field of the vocabulary takes free text
    }
    return positive_leaf(SearchLeafDto::Text{value, false});
  }

  // date: the day, month or year itself; after: from its end; before: up to
  // its start.
  Polarity date_filter(std::string_view name, const std::string& value, Span span) {
    const auto range = parse_date_literal(value);
    if (!range) return reject(span, "unrecognized date: " + value);
    const auto [lo, hi] = *range;
    if (equals_ascii_ci(name, "after"))
      return positive_leaf(SearchLeafDto::DateRange{hi, kLatestEpoch});
    if (equals_ascii_ci(name, "before")) {
      return positive_leaf(SearchLeafDto::DateRange{kEarliestEpoch, lo});
    }
    return positive_leaf(SearchLeafDto::DateRange{lo, hi});
  }

  Polarity glob_leaf(std::string_view pattern, std::optional<std::string> field, Span span) {
    const bool usable =
        !query_text::is_blank(pattern) && count_chars(pattern) <= query_tree::kMaxGlobChars;
    if (!usable) return reject(span, "pattern is empty or too long");
    notice(span, "treating '" + std::string(pattern) + "' as a pattern");
    return positive_leaf(SearchLeafDto::Glob{std::string(pattern), std::move(field)});
  }

  static Polarity positive_leaf(SearchLeafDto leaf) {
    return Polarity::positive(search_ast::leaf(std::move(leaf)));
  }

  // A filter that cannot run as typed: its notice, and no tree at the end.
  Polarity reject(Span span, std::string message) {
    notice(span, std::move(message));
    rejected_ = true;
    return Polarity::empty();
  }

  static bool starts_operand(const TokenKind& kind) {
    if (const auto* op = std::get_if<OpToken>(&kind)) return op->word == OpWord::not_word;
    return !std::holds_alternative<RParenToken>(kind);
  }

  bool next_is_op(OpWord word) const {
    if (next_ == tokens_.size()) return false;
    const auto* op = std::get_if<OpToken>(&tokens_[next_].kind);
    return op && op->word == word;
  }

  Span whole_text() const { return {0, text_.size()}; }

  void notice(Span span, std::string message) {
    notices_.push_back({span.start, span.end, std::move(message)});
  }

  std::string_view text_;
  const QueryVocabulary& vocabulary_;
  std::vector<SearchDiagnostic> notices_;  // tokenizing's first
  std::vector<QueryToken> tokens_;
  std::size_t next_ = 0;
  int depth_ = 0;
  bool rejected_ = false;
};

}  // namespace parse_detail

QueryReading parse_query(std::string_view text, const QueryVocabulary& vocabulary) {
  using namespace parse_detail;
  return Parser(text, vocabulary).run();
}

}  // namespace qm::parse
