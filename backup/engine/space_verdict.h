// Whether a destination has room for the next backup run, as the engine's
// estimate (upload_estimate.h) answers it and the command's reply writes it.
// Apart from the estimate so that a record can name it without the
// transports the estimate is written over.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qm {

enum class SpaceVerdict : std::uint8_t { sufficient, insufficient, unknown };

constexpr std::array<std::string_view, 3> enum_words(SpaceVerdict) {
  return {"sufficient", "insufficient", "unknown"};
}

}  // namespace qm
