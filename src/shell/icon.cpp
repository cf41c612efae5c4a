/*
 * Computes the window icon at compile time, so the program only hands out a view of a constant.
 * Each pixel's distance to a shape becomes a coverage from 0 to 1, which smooths the edges;
 * coverage then blends white over the gradient and sets the alpha.
 */
#include "shell/icon.hpp"

#include <array>

namespace quillora::shell {

namespace {

// Newton's method, since std::sqrt cannot be relied on in a constant expression. For 4 the steps
// run 4, 2.5, 2.05 and on towards 2.
constexpr double csqrt(double x) {
    if (x <= 0) return 0;
    double r = x > 1 ? x : 1;
    for (int i = 0; i < 30; ++i) r = 0.5 * (r + x / r);
    return r;
}
constexpr double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }
constexpr double mix(double a, double b, double t) { return a + (b - a) * t; }

// Signed distance to a rounded square centred in the icon (negative inside).
constexpr double rounded_square(double x, double y, double half, double radius) {
    // With half 60 and radius 22, the point (60, 0) gives qx 22 and qy -38, so the result is 22 -
    // 22 = 0: on the edge.
    double qx = (x < 0 ? -x : x) - (half - radius);
    double qy = (y < 0 ? -y : y) - (half - radius);
    double ox = qx > 0 ? qx : 0, oy = qy > 0 ? qy : 0;
    double inside = qx > qy ? qx : qy;
    return csqrt(ox * ox + oy * oy) + (inside < 0 ? inside : 0) - radius;
}

// Distance to a segment from (ax, ay) to (bx, by).
constexpr double segment(double x, double y, double ax, double ay, double bx, double by) {
    double px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
    // Clamping t measures points past an end to that end, which rounds the tail's caps. The two
    // ends must differ, or this divides by zero.
    double t = clamp01((px * dx + py * dy) / (dx * dx + dy * dy));
    double ex = px - dx * t, ey = py - dy * t;
    return csqrt(ex * ex + ey * ey);
}

// A teal-to-green tile with a white "Q": a ring and a diagonal tail.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon() {
    std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
    for (int row = 0; row < kIconSize; ++row) {
        for (int col = 0; col < kIconSize; ++col) {
            double x = col + 0.5 - kIconSize / 2.0, y = row + 0.5 - kIconSize / 2.0;
            double tile = clamp01(0.5 - rounded_square(x, y, 60, 22));
            double t = clamp01((col + row) / (2.0 * kIconSize));
            double r = mix(0x06, 0x10, t), g = mix(0xb6, 0xb9, t), b = mix(0xd4, 0x81, t);
            double ring = csqrt(x * x + y * y);
            // A band 8 to each side of radius 30: at 38 the coverage is 0.5, at 30 it is full.
            double glyph = clamp01(0.5 - ((ring - 30 < 0 ? 30 - ring : ring - 30) - 8));
            glyph = glyph > 0 ? glyph : 0;
            double tail = clamp01(0.5 - (segment(x, y, 12, 12, 36, 36) - 8));
            double white = glyph > tail ? glyph : tail;
            std::size_t i = (static_cast<std::size_t>(row) * kIconSize + col) * 4;
            px[i + 0] = static_cast<std::uint8_t>(mix(r, 255, white) + 0.5);
            px[i + 1] = static_cast<std::uint8_t>(mix(g, 255, white) + 0.5);
            px[i + 2] = static_cast<std::uint8_t>(mix(b, 255, white) + 0.5);
            // Colour is not multiplied by alpha. Adding 0.5 rounds, as the cast truncates.
            px[i + 3] = static_cast<std::uint8_t>(255 * tile + 0.5);
        }
    }
    return px;
}

constexpr auto kIcon = make_icon();

}  // namespace

std::span<const std::uint8_t> window_icon_rgba() { return kIcon; }

}  // namespace quillora::shell
