// The advanced query language: words, "quoted phrases", field filters
// (kind: tag: date: before: after: notebook: section: and the content fields
// title: body: cell: column: caption: alt:), AND, OR and NOT, a leading minus
// for exclusion, parentheses, a trailing asterisk for a prefix, and glob
// patterns.
//
// `parse::parse_query` never fails: whatever it cannot use becomes a notice
// pointing into the text, and the tree is withheld when the text cannot run
// as typed (a word, phrase or filter holding a NUL cannot). It reads at most 1,024 tokens, decoding
// the text as it goes, so the rest of a long paste is never touched; parentheses nest 64 deep.
//
// The word routines are shared: the kind-word table with query compilation,
// the date-literal reader and the glob test with the plain language.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "svc-search/query_reading.h"
#include "svc-search/query_vocab.h"

namespace qm {

// What a kind word selects: canvas instances of a kind ("picture",
// "calendar"), nodes of a kind ("notebook", "group", "page"), rich-text
// canvases, or datasets.
struct KindInstances {
  std::string_view kind;
  friend bool operator==(const KindInstances&, const KindInstances&) = default;
};
struct KindNodes {
  std::string_view kind;
  friend bool operator==(const KindNodes&, const KindNodes&) = default;
};
struct KindRichText {
  friend bool operator==(const KindRichText&, const KindRichText&) = default;
};
struct KindDataset {
  friend bool operator==(const KindDataset&, const KindDataset&) = default;
};

struct KindTarget : std::variant<KindInstances, KindNodes, KindRichText, KindDataset> {
  using Instances = KindInstances;
  using Nodes = KindNodes;
  using RichText = KindRichText;
  using Dataset = KindDataset;
  using variant::variant;
};

namespace parse {

// The tree and notices of `text`; `vocabulary` holds the notebook and
// section names that scope filters look up.
QueryReading parse_query(std::string_view text, const QueryVocabulary& vocabulary);

// The target of a kind word (trimmed of white space, ASCII case-insensitive):
// picture photo image, calendar, notebook, section group, page,
// canvas note richtext rich_text, table dataset spreadsheet; else none.
std::optional<KindTarget> resolve_kind_word(std::string_view text);

// The half-open range of UTC epoch seconds of a date literal (trimmed of
// white space): "YYYY" (a year from 1 to 9999), "YYYY-M[M]" or
// "YYYY-M[M]-D[D]" in the proleptic Gregorian calendar; none for anything
// else, an impossible day included.
std::optional<std::pair<double, double>> parse_date_literal(std::string_view text);

// Whether a word is a glob pattern: it holds `?` or `[`, or two or more `*`,
// or one `*` that is not its last character, or is `*` alone. (One trailing
// `*` after other characters marks a prefix instead.)
bool is_glob_pattern(std::string_view word);

// The bounds a date filter leaves open: 0001-01-01 and 10000-01-01.
inline constexpr double kEarliestEpoch = -62135596800.0;
inline constexpr double kLatestEpoch = 253402300800.0;

}  // namespace parse

}  // namespace qm
