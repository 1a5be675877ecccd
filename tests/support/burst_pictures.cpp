// The pixel loops of the camera-sized scenes (burst_pictures.h).
#include "support/burst_pictures.h"

namespace burst_pictures {

// A coarse grid of random values (gw × gh per channel) spread smoothly over w × h.
void add_field(std::vector<float>& px, uint32_t w, uint32_t h, uint32_t gw, uint32_t gh, float amplitude,
               uint32_t seed) {
    std::vector<float> grid(std::size_t{gw + 1} * (gh + 1) * 3);
    for (std::size_t i = 0; i < grid.size(); ++i)
        grid[i] = (static_cast<float>(mix(seed * 2654435761u + static_cast<uint32_t>(i)) % 2001) / 1000.f - 1.f) * amplitude;
    // Each column's place on the grid is the same on every row: worked out once.
    std::vector<uint32_t> column(w);
    std::vector<float> along(w);
    for (uint32_t x = 0; x < w; ++x) {
        const float gx = static_cast<float>(x) * gw / w;
        column[x] = static_cast<uint32_t>(gx);
        along[x] = gx - column[x];
    }
    for (uint32_t y = 0; y < h; ++y) {
        const float gy = static_cast<float>(y) * gh / h;
        const uint32_t y0 = static_cast<uint32_t>(gy);
        const float fy = gy - y0;
        const float* upper = &grid[std::size_t{y0} * (gw + 1) * 3];
        const float* lower = upper + std::size_t{gw + 1} * 3;
        float* row = &px[std::size_t{y} * w * 3];
        for (uint32_t x = 0; x < w; ++x) {
            const float fx = along[x];
            const float* a = upper + std::size_t{column[x]} * 3;
            const float* b = lower + std::size_t{column[x]} * 3;
            for (int c = 0; c < 3; ++c) {
                const float v = (a[c] * (1 - fx) + a[c + 3] * fx) * (1 - fy) + (b[c] * (1 - fx) + b[c + 3] * fx) * fy;
                row[std::size_t{x} * 3 + c] += v;
            }
        }
    }
}

// The scene's pixels with the person's left edge at `person_at` of the width (none when
// negative), as 8-bit RGB. The frames of one scene differ in the person's place and in a
// little sensor grain of their own (`frame`).
std::vector<uint8_t> scene_pixels(const Scene& s, double person_at, uint32_t frame) {
    const uint32_t w = s.width, h = s.height;
    std::vector<float> px(std::size_t{w} * h * 3, 0.f);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Sky above ground: a horizon a third of the way down.
            const bool sky = y < h * 0.38;
            float* p = &px[(std::size_t{y} * w + x) * 3];
            if (sky) p[0] = 120, p[1] = 150, p[2] = 190;
            else p[0] = 95, p[1] = 110, p[2] = 70;
        }
    add_field(px, w, h, 6, 4, 40, s.seed);
    add_field(px, w, h, 40, 30, 22, s.seed + 11);
    add_field(px, w, h, 300, 220, 12, s.seed + 23);
    // Some buildings and a road, the structure a scene's low frequencies hold.
    for (int b = 0; b < 7; ++b) {
        const uint32_t bx = mix(s.seed * 31 + b) % (w - w / 8), bw = w / 20 + mix(s.seed * 37 + b) % (w / 10);
        const uint32_t top = static_cast<uint32_t>(h * (0.18 + (mix(s.seed * 41 + b) % 100) / 600.0));
        const float shade = 60 + static_cast<float>(mix(s.seed * 43 + b) % 120);
        for (uint32_t y = top; y < h * 0.62; ++y)
            for (uint32_t x = bx; x < std::min(w, bx + bw); ++x) {
                float* p = &px[(std::size_t{y} * w + x) * 3];
                const bool window = ((x - bx) / 40) % 2 == 0 && ((y - top) / 60) % 2 == 0;
                const float v = window ? shade * 0.55f : shade;
                p[0] = v, p[1] = v * 0.95f, p[2] = v * 0.9f;
            }
    }
    if (person_at >= 0) {
        // A person: a body, legs and a head, darker than the street, with cloth texture.
        const uint32_t left = static_cast<uint32_t>(person_at * w), pw = w / 22;
        const uint32_t top = static_cast<uint32_t>(h * 0.42), bottom = static_cast<uint32_t>(h * 0.86);
        for (uint32_t y = top; y < bottom; ++y)
            for (uint32_t x = left; x < std::min(w, left + pw); ++x) {
                float* p = &px[(std::size_t{y} * w + x) * 3];
                const float cloth = static_cast<float>(mix(x * 7 + y * 131) % 20);
                if (y > top + (bottom - top) * 0.55 && (x - left) > pw * 0.4 && (x - left) < pw * 0.6) continue;
                p[0] = 150 + cloth, p[1] = 40 + cloth, p[2] = 45 + cloth;
            }
        const double cx = left + pw / 2.0, cy = top - pw * 0.45, r = pw * 0.4;
        for (uint32_t y = static_cast<uint32_t>(std::max(0.0, cy - r)); y < cy + r; ++y)
            for (uint32_t x = static_cast<uint32_t>(std::max(0.0, cx - r)); x < std::min<double>(w, cx + r); ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) {
                    float* p = &px[(std::size_t{y} * w + x) * 3];
                    p[0] = 210, p[1] = 170, p[2] = 140;
                }
    }
    std::vector<uint8_t> out(px.size());
    for (std::size_t i = 0; i < px.size(); ++i) {
        const float grain = static_cast<float>(mix(static_cast<uint32_t>(i) * 0x9E3779B1u ^ (frame * 0x85EBCA77u) ^ s.seed) % 13) - 6.f;
        out[i] = static_cast<uint8_t>(std::clamp(px[i] + grain, 0.f, 255.f));
    }
    return out;
}

}  // namespace burst_pictures
