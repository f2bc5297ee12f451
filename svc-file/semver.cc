/*
 * Reads a version string by cutting it from the back: the build part comes off at the first "+",
 * the pre-release at the first "-" of what is left, and the rest must be three numbers. The
 * helpers each judge one piece and hold no state, and every failure ends in an empty optional.
 */
#include "svc-file/semver.h"

#include <charconv>

namespace qm {
namespace semver_detail {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum_or_hyphen(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for empty text as well, so both callers rule that out first.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A numeric identifier: digits only, no leading zero unless it is "0".
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  // Digits alone can still overflow: 18446744073709551616 (2^64) sets `ec` and is refused.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; in a pre-release, an
// identifier of digits only may not have a leading zero.
bool valid_identifiers(std::string_view s, bool pre_release) {
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_alnum_or_hyphen(c)) return false;
    }
    // "01" is refused but "0a" is not, since it is not a number; build parts such as "001" skip
    // this check.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot nothing is left, and the next round refuses the empty identifier.
    s.remove_prefix(dot + 1);
  }
}

}  // namespace semver_detail

std::optional<SemVer> parse_semver(std::string_view text) {
  using namespace semver_detail;
  SemVer v;
  // "+" goes first because build metadata may contain "-": in "1.0.0+a-b" there is no pre-release.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  const auto hyphen = text.find('-');
  if (hyphen != std::string_view::npos) {
    v.pre = std::string(text.substr(hyphen + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, hyphen);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = parse_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return v;
}

}  // namespace qm
