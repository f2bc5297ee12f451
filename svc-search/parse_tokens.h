// The tokens of the advanced query language and the tokenizer that cuts
// them from the text, for parse.cc. Every token keeps its span (byte
// offsets, end excluded) and views into the text: nothing is copied until
// the tree is built.
#pragma once

#include <cstddef>
#include <string_view>
#include <variant>
#include <vector>

#include "svc-search/query_reading.h"
#include "svc-search/query_vocab.h"

namespace qm::parse {

// At most this many tokens are read; the rest of the text is not.
inline constexpr std::size_t kMaxTokens = 1024;

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

enum class OpWord { and_word, or_word, not_word };

struct LParenToken {};
struct RParenToken {};
struct MinusToken {};
struct OpToken {
  OpWord word;
};
struct WordToken {
  std::string_view text;  // without the trailing `*` of a prefix
  bool prefix = false;
  bool glob = false;
};
struct PhraseToken {
  std::vector<std::string_view> words;
};
// A field filter: the name as typed, its class, and the value: the text after
// the colon (a trailing `*` of 2 or more bytes removed unless the field takes
// a content glob), or the words of the quoted phrase that directly follows it.
struct FieldToken {
  std::string_view name;
  FieldDomain domain;
  std::variant<std::string_view, std::vector<std::string_view>> value;
};

using TokenKind =
    std::variant<LParenToken, RParenToken, MinusToken, OpToken, WordToken, PhraseToken, FieldToken>;

struct QueryToken {
  Span span;
  TokenKind kind;
};

// The tokens of `text` in order, at most kMaxTokens; the notices of
// tokenizing (an unterminated phrase, an unknown field, a truncated text) are
// appended to `notices` as they arise.
std::vector<QueryToken> tokenize(std::string_view text, const QueryVocabulary& vocabulary,
                                 std::vector<SearchDiagnostic>& notices);

}  // namespace qm::parse
