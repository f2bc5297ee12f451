// What the generated asset table provides (written at build time by
// pack/asset_pack.cc into the build folder); used by assets.cc only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/assets/assets.h"

namespace qm::assets::detail {

// Sorted by path, no duplicates.
std::span<const Asset> table();
std::string_view script_hash();
std::span<const std::uint8_t, kWindowIconBytes> window_icon();

}  // namespace qm::assets::detail
