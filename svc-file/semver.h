// A strict Semantic Versioning 2.0.0 reader: three dot-separated
// non-negative integers without leading zeros, an optional pre-release part
// after "-" and optional build metadata after "+", nothing before or after.
// Used to check the format version of a notebook bundle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without its "-"; empty when absent
  std::string build;  // without its "+"; empty when absent
};

// Nothing when `text` is not exactly one version; a number too large for 64
// bits is not a version either.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace qm
