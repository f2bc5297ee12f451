// The host blocklist: whether a web host, or one of its parent domains, is
// a blocked host. The program carries the list as keys (the first 12
// hexadecimal digits of the SHA-256 of each blocked host name), one key a
// line in ascending order, compiled into the program and searched in place:
// nothing is read, parsed or indexed at start-up, and the list is read-only,
// so lookups run on any thread at once. `scripts/blocklist.py` makes lists.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qm::link_open {

// Lines of a key list: 12 lower-case hexadecimal digits and a line feed.
inline constexpr std::size_t kKeyDigits = 12;
inline constexpr std::size_t kKeyLineBytes = kKeyDigits + 1;
// No host name is longer; a longer candidate is never looked up, so a host
// of a million labels costs a few digests, not a million long ones.
inline constexpr std::size_t kMaxHostBytes = 253;

using HostKey = std::array<char, kKeyDigits>;

// The key of a candidate name as given (no lower-casing, no trimming): the
// first 12 digits of the lower-case hexadecimal SHA-256 of its bytes.
HostKey host_key(std::string_view name);

// Why a text is not a key list; `line` counts from 1.
struct KeyListError {
  enum class Kind {
    kBadLine,          // not 12 lower-case hexadecimal digits and a line feed
    kOutOfOrder,       // sorts before the line above it
    kDuplicate,        // equals the line above it
    kNoFinalLineFeed,  // the last line lacks its line feed
  };
  Kind kind;
  std::size_t line = 0;
};
// "line N: ..." in words.
std::string describe(const KeyListError& error);

// Whether `text` has the form of a key list. The empty text is a list of no
// keys.
std::expected<void, KeyListError> check_key_list(std::string_view text);

// A text known to have the form of a key list, searched in place: key n is
// the 12 bytes at 13 × n.
class HostKeyList {
 public:
  // The list compiled into the program; its form was checked by the build.
  static HostKeyList shipped();
  // A list over `text` once `check_key_list` accepts it. The list refers to
  // `text`, which must outlive it (so a temporary string is refused).
  static std::expected<HostKeyList, KeyListError> from_text(std::string_view text);
  static std::expected<HostKeyList, KeyListError> from_text(std::string&&) = delete;

  std::size_t size() const { return text_.size() / kKeyLineBytes; }
  std::string_view text() const { return text_; }
  // Binary search; at most ⌈log2(size + 1)⌉ comparisons of 12 bytes.
  bool contains(const HostKey& key) const;

 private:
  explicit HostKeyList(std::string_view text) : text_(text) {}
  std::string_view text_;
};

// Whether `host` or one of its parent domains of two labels or more is in
// `list`. The host's ASCII letters are lower-cased, one trailing dot is
// dropped, empty labels are dropped; a host of fewer than two labels (such
// as localhost, or the empty host) is never blocked. Candidates are looked up
// longest first, the last label alone never; a candidate longer than
// 253 bytes is skipped. No IDNA conversion, no percent-decoding: the caller
// hands the host it means. Never fails.
bool host_is_blocklisted(std::string_view host, const HostKeyList& list = HostKeyList::shipped());

}  // namespace qm::link_open
