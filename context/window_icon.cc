#include "context/window_icon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vm {
namespace {

constexpr int kSize = 32;
constexpr int kSamples = 4;  // per axis, for smooth edges

struct Rgb {
  double r, g, b;
};
constexpr Rgb kTile{255, 255, 255};
constexpr Rgb kHead{59, 28, 92};
constexpr Rgb kEye{255, 255, 255};

bool in_rounded_tile(double x, double y) {
  constexpr double lo = 1.0, hi = 31.0, radius = 7.0;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  double cx = std::clamp(x, lo + radius, hi - radius);
  double cy = std::clamp(y, lo + radius, hi - radius);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// Which side of the line a→b the point lies on.
double side(double ax, double ay, double bx, double by, double x, double y) {
  return (bx - ax) * (y - ay) - (by - ay) * (x - ax);
}

bool in_triangle(double x, double y, const double (&t)[6]) {
  double d1 = side(t[0], t[1], t[2], t[3], x, y);
  double d2 = side(t[2], t[3], t[4], t[5], x, y);
  double d3 = side(t[4], t[5], t[0], t[1], x, y);
  bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
  return !(neg && pos);
}

bool in_head(double x, double y) {
  // A round face with two pointed ears.
  double dx = x - 16.0, dy = y - 18.0;
  if (dx * dx / (10.0 * 10.0) + dy * dy / (9.0 * 9.0) <= 1.0) return true;
  constexpr double left_ear[6] = {7.0, 15.0, 8.5, 5.0, 14.0, 11.0};
  constexpr double right_ear[6] = {25.0, 15.0, 23.5, 5.0, 18.0, 11.0};
  return in_triangle(x, y, left_ear) || in_triangle(x, y, right_ear);
}

bool in_eye(double x, double y) {
  for (double ex : {12.0, 20.0}) {
    double dx = x - ex, dy = y - 17.5;
    if (dx * dx / (2.0 * 2.0) + dy * dy / (2.6 * 2.6) <= 1.0) return true;
  }
  return false;
}

}  // namespace

desktop::Icon default_window_icon() {
  desktop::Icon icon{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4)};
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      double r = 0, g = 0, b = 0, coverage = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = px + (sx + 0.5) / kSamples, y = py + (sy + 0.5) / kSamples;
          if (!in_rounded_tile(x, y)) continue;
          const Rgb& c = in_eye(x, y) ? kEye : in_head(x, y) ? kHead : kTile;
          r += c.r, g += c.g, b += c.b, coverage += 1;
        }
      }
      std::uint8_t* out = &icon.rgba[(py * kSize + px) * 4];
      if (coverage > 0) {
        out[0] = static_cast<std::uint8_t>(std::lround(r / coverage));
        out[1] = static_cast<std::uint8_t>(std::lround(g / coverage));
        out[2] = static_cast<std::uint8_t>(std::lround(b / coverage));
      }
      out[3] = static_cast<std::uint8_t>(std::lround(255.0 * coverage / (kSamples * kSamples)));
    }
  }
  return icon;
}

}  // namespace vm
