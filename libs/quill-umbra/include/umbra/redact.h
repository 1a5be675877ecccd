// The pixel side of redaction: a four-cornered region of a picture tested for being usable,
// straightened by a perspective mapping onto an upright rectangle (the cut), and painted
// opaque black in any of the ten pixel layouts (the black-out). Pure functions of their
// arguments; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "umbra/picture.h"

namespace umbra::redact {

struct Point {
    double x = 0;
    double y = 0;
};

// Corners top-left, top-right, bottom-right, bottom-left, in pixel coordinates of one
// picture: x to the right, y downwards, pixel (c, r) covering (c, r) to (c + 1, r + 1).
struct Quad {
    std::array<Point, 4> p{};
};

// The straightened region: 8-bit RGB, rows top to bottom, and the quarter turn applied (0 or
// 90 degrees clockwise) to bring a tall region to landscape.
struct Rectified {
    std::vector<uint8_t> rgb;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t turned = 0;
};

// Finite corners, more than 4 square pixels of area, both mean side lengths above 2 pixels.
bool quad_is_usable(const Quad& quad);

// The straightened size (width, height) for a usable quad whose longer side of each pair is
// at least 8 pixels: at most 2600 on the long side, at least 8 on each.
std::optional<std::pair<double, double>> rectified_size(const Quad& quad);

// The region of an 8-bit RGB picture, bilinear, mapped onto the rectangle; none when the
// quad is unusable, too small, the mapping is singular or the picture is empty.
std::optional<Rectified> warp_quad(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, const Quad& quad);

// Paints every pixel the region touches opaque black, in place; answers how many pixels
// changed value (already opaque black ones are painted but not counted).
uint64_t blacken_quad(Picture& picture, const Quad& quad);

// The coverage of one row, as half-open column spans: what blacken_quad paints.
std::vector<std::pair<uint32_t, uint32_t>> row_spans(const Quad& quad, uint32_t width, uint32_t row);

}  // namespace umbra::redact
