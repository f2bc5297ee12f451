// The fold in which tag names, aliases, metadata keys and metadata text
// values are compared, stored beside them (`name_folded`, `alias_folded`,
// `value_folded`) and matched by the search language's tag terms: names that
// differ only in letter case, accents or the encoding of a character fold to
// the same text ("Café", "CAFÉ" and "cafe" with a combining acute all give
// "cafe").
//
// The steps, each over the whole text: NFC; Unicode's default full
// lower-casing (unicode_lower, platform/text.h: no language's rules, no case
// folding, so "ß" stays); NFD; every mark (General_Category Mn, Mc, Me)
// removed; NFC again. Only canonical equivalence: ligatures, full-width
// forms and the like keep their own code points. The Unicode data is
// utf8proc's (15.0): a character assigned later passes unchanged, so a
// stored fold of such a text stays what a later fold gives until the data
// moves on.
#pragma once

#include <string>
#include <string_view>

namespace qm::tag_store {

// The folded form of UTF-8 `text`; never fails, never trims, and keeps a
// U+0000 where it stands. Ill-formed bytes are first replaced by U+FFFD.
// Stateless and safe from any thread.
std::string fold_text(std::string_view text);

}  // namespace qm::tag_store
