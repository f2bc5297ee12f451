// Walking a typed query text one character at a time, for both query
// languages: only the characters looked at are decoded, so a long paste
// costs no more than the part that is read. Every position is a byte offset
// on a character boundary (bytes that are not UTF-8 count as one character
// per ill-formed sequence, never as white space).
#pragma once

#include <cstddef>
#include <string_view>

namespace qm::query_text {

// Where the character at `pos` (< text.size()) ends.
std::size_t char_end(std::string_view text, std::size_t pos);

// Whether the character at `pos` (< text.size()) is Unicode white space.
bool is_white_space_at(std::string_view text, std::size_t pos);

// The first position from `pos` that is not white space (or the end).
std::size_t skip_white_space(std::string_view text, std::size_t pos);

// Whether the text is empty or only white space; stops at the first
// character that is not.
bool is_blank(std::string_view text);

// The full-text engine reads a term only up to a NUL, so a word holding one
// could never be searched: both query languages refuse such a word with this
// notice on its span, and the tree check refuses a full-text leaf holding
// one.
inline constexpr std::string_view kNulInWord = "a word contains a NUL character";
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace qm::query_text
