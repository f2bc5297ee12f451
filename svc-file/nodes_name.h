// Node names: the rules a name must meet before any write, and the name
// given to a copy. Lengths are counted in bytes of UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace qm::nodes {

inline constexpr std::size_t kMaxNameBytes = 255;

// InvalidPosition "name_empty", "name_too_long" (above 255 bytes) or
// "name_contains_control_char" (NUL, LF or CR anywhere; every other
// character, other control characters included, is accepted). A name that
// passes is stored exactly as given.
SvcResult<void> check_name(std::string_view name);

// The name of a copy: `name` cut to at most 248 bytes at a character
// boundary, followed by " (copy)", so at most 255 bytes in all.
std::string copy_name(std::string_view name);

}  // namespace qm::nodes
