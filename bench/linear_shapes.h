// Writing the inputs of the linearity benchmark: a text around a hole
// ('@'), the hole filled with a unit repeated until the whole is about the
// bytes asked for. A unit may number itself ('#' becomes 0, 1, 2, ...), so
// that keys, ids and names differ.
//
//   fill(R"({"doc":"@"})", "\\u00e9", n)      a string of n/6 escapes
//   fill(R"({"a":[@]})", "{\"k#\":0}", n, ",")  an array of many small objects
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::bench::linear {

// JSON string bodies that stress a string reader: escapes of every kind, a
// run of \uXXXX escapes as most writers write text outside ASCII, a
// surrogate pair each, and plain letters (the same bytes without escapes).
inline constexpr std::string_view kMixedEscapes = "\\u00e9\\n\\t\\\\\\\"x";
inline constexpr std::string_view kUnicodeEscapes = "\\u00e9";
inline constexpr std::string_view kSurrogatePairs = "\\ud83d\\ude00";
inline constexpr std::string_view kLetters = "abcdefgh";

// `around` with its '@' replaced by copies of `unit` (numbered where it holds
// '#'), joined by `separator`, as many as keep the whole within `bytes` (one
// at least).
std::string fill(std::string_view around, std::string_view unit, std::size_t bytes,
                 std::string_view separator = "");

// `depth` copies of `open`, then `inner`, then `depth` copies of `close`.
std::string nested(std::string_view open, std::string_view inner, std::string_view close,
                   std::size_t depth);

// `text` with its first '@' replaced by `part`.
std::string put(std::string_view text, std::string_view part);

// `bytes` bytes of a fixed pseudo-random sequence.
std::string noise(std::size_t bytes);

// A folder of the run's own, on a memory file system when there is one,
// removed with what it holds when the run ends: for the readers of files.
const std::filesystem::path& scratch_folder();

// The file `name` in the scratch folder, holding `bytes`. It is written
// only when the bytes are not those it was last written with (by place and
// length: a row reads one input many times), so that a reader of files is
// timed reading, not the system writing. Throws when it cannot be written.
std::filesystem::path file_holding(std::string_view name, std::string_view bytes);

}  // namespace qm::bench::linear
