// Fractional position keys: the order of siblings in the notebook tree.
//
// A key is a byte string whose last byte is the terminator 0x80; the bytes
// before it are the body. Keys are stored as lower-case hexadecimal text
// (at most 256 characters) and compared as plain text, which equals the
// lexicographic order of the byte strings because each hex digit sorts like
// the four bits it encodes. A new node gets a key after, before or between
// its neighbours' keys, so no other row is ever rewritten to make room.
//
// Everything here is pure: `resolve` reads the sibling list through the
// small `SiblingKeys` interface, which the tree store answers from the
// database (children of one parent, or the roots).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace qm {

// Where a node goes among its siblings: last, first, or right after or
// right before a named sibling.
struct NodePosition {
  enum class Type { Append, Prepend, After, Before };
  Type type = Type::Append;
  std::string sibling_id;  // After and Before only.
};

namespace position_key {

inline constexpr std::size_t kMaxKeyChars = 256;
// The key of the first node of an empty sibling list (empty body).
inline constexpr std::string_view kFirstKey = "80";

using Body = std::vector<std::uint8_t>;

// The body of a stored key (hex of either case). InvalidPosition
// "unparseable_hex" or "missing_magic_sentinel".
SvcResult<Body> parse(std::string_view key);
// The stored (lower-case) text of body + 0x80.
std::string encode(std::span<const std::uint8_t> body);

// A key sorting right after / before `key`. Fails with a parse reason, or
// "exceeds_length_cap" when the result would be longer than 256 characters.
SvcResult<std::string> after(std::string_view key);
SvcResult<std::string> before(std::string_view key);
// A key m with lo < m < hi. Fails with
// "before_must_be_lexicographically_less_than_after" unless lo < hi as text
// (checked before parsing), a parse reason, "no_midpoint_between_adjacent_positions"
// when the decoded bytes admit none, or "exceeds_length_cap".
SvcResult<std::string> between(std::string_view lo, std::string_view hi);

// A key fit to store: "empty", "exceeds_length_cap", or a parse reason.
SvcResult<void> validate(std::string_view key);

enum class Edge { First, Last };
enum class Direction { Next, Previous };

// Read access to one sibling list (the children of one parent, or the
// roots), answered by the caller; keys are stored texts.
class SiblingKeys {
 public:
  virtual ~SiblingKeys() = default;
  // The smallest or greatest key of the list; none when it is empty.
  virtual SvcResult<std::optional<std::string>> edge_sibling(Edge edge) = 0;
  // The closest key above (Next) or below (Previous) `key`; none at the end.
  virtual SvcResult<std::optional<std::string>> neighbour(std::string_view key,
                                                          Direction direction) = 0;
  // The key of the sibling with that id; none when no node of this list has it.
  virtual SvcResult<std::optional<std::string>> sibling_position(std::string_view sibling_id) = 0;
};

// The stored key for a new node placed at `position` in `siblings`. A named
// sibling outside the list fails with "sibling_id_not_under_parent"; lookup
// failures pass through unchanged.
SvcResult<std::string> resolve(const NodePosition& position, SiblingKeys& siblings);

}  // namespace position_key
}  // namespace qm
