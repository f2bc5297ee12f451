// The plain query language: words typed as they come, every one of which
// must match. An ordinary word matches a tag of that name or the word in the
// indexed text; glob patterns, one date (a year, a month with its year, or a
// date with hyphens) and kind words ("photos", "notes", ...) are recognised,
// each with a notice that says how it was read. Punctuation around words and
// a few English filler words are ignored; there are no fields, phrases,
// operators, negation or parentheses, and no notebook or section names.
//
// `plain::interpret_query` never fails; it reads at most 1,024 words and
// never looks at the rest of the text. A word holding a NUL gets a notice
// and no tree is given.
#pragma once

#include <optional>
#include <string_view>

#include "svc-search/query_reading.h"

namespace qm::plain {

QueryReading interpret_query(std::string_view text);

// The month (1 to 12) a lower-case English month name or its abbreviation
// names ("jan", "january", ..., "sep", "sept", "september", ...), else none.
std::optional<unsigned> month_number(std::string_view lower_word);

}  // namespace qm::plain
