// Draws the default window icon for the asset packer: a light letter Q on a
// rounded ink-blue square, 32 × 32 straight-alpha RGBA.
#pragma once

#include <array>
#include <cstdint>

#include "desktop/assets/assets.h"

namespace qm::assets::pack {

std::array<std::uint8_t, kWindowIconBytes> draw_window_icon();

}  // namespace qm::assets::pack
