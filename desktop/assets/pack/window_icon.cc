#include "desktop/assets/pack/window_icon.h"

#include <algorithm>
#include <cmath>

namespace qm::assets::pack {
namespace window_icon_detail {

constexpr int kSamples = 4;  // per axis, for smooth edges

struct Rgb {
  double r, g, b;
};
constexpr Rgb kInk{0x2c, 0x3e, 0x7a};
constexpr Rgb kPaper{0xf6, 0xf1, 0xe4};

// Inside a square with rounded corners (inset 1, corner radius 7).
bool in_tile(double x, double y) {
  constexpr double kLo = 1.0, kHi = kWindowIconSize - 1.0, kRadius = 7.0;
  if (x < kLo || x > kHi || y < kLo || y > kHi) return false;
  const double cx = std::clamp(x, kLo + kRadius, kHi - kRadius);
  const double cy = std::clamp(y, kLo + kRadius, kHi - kRadius);
  return std::hypot(x - cx, y - cy) <= kRadius;
}

// Distance from (x, y) to the segment from (ax, ay) to (bx, by).
double segment_distance(double x, double y, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
}

// The letter: a ring and a diagonal tail crossing its lower right side.
bool in_letter(double x, double y) {
  const double r = std::hypot(x - 15.5, y - 14.5);
  if (r >= 6.5 && r <= 10.0) return true;
  return segment_distance(x, y, 17.5, 17.0, 25.0, 25.5) <= 1.8;
}

}  // namespace window_icon_detail

std::array<std::uint8_t, kWindowIconBytes> draw_window_icon() {
  using namespace window_icon_detail;
  std::array<std::uint8_t, kWindowIconBytes> rgba{};
  for (int py = 0; py < kWindowIconSize; ++py) {
    for (int px = 0; px < kWindowIconSize; ++px) {
      int tile = 0, letter = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = px + (sx + 0.5) / kSamples, y = py + (sy + 0.5) / kSamples;
          if (!in_tile(x, y)) continue;
          ++tile;
          if (in_letter(x, y)) ++letter;
        }
      }
      // Colour of the covered part: the letter's share of it is paper.
      const double mix = tile ? static_cast<double>(letter) / tile : 0.0;
      const auto channel = [&](double ink, double paper) {
        return static_cast<std::uint8_t>(std::lround(ink + (paper - ink) * mix));
      };
      std::uint8_t* p = &rgba[(py * kWindowIconSize + px) * 4];
      p[0] = channel(kInk.r, kPaper.r);
      p[1] = channel(kInk.g, kPaper.g);
      p[2] = channel(kInk.b, kPaper.b);
      p[3] = static_cast<std::uint8_t>(std::lround(255.0 * tile / (kSamples * kSamples)));
    }
  }
  return rgba;
}

}  // namespace qm::assets::pack
