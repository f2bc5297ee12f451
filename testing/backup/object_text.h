// Keys and bodies of objects written the short way in tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/objects/object_key.h"

namespace qm::testing {

// The key `text`, which the test knows to be valid.
inline ObjectKey key_of(std::string text) { return ObjectKey::parse(std::move(text)).value(); }

// `text`'s bytes as a vector, as get answers them.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace qm::testing
