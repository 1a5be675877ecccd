// Large, varied test pictures that take no time to make, for pinning what picture code gives
// bit for bit: gradients, a board of flat cells, grain and (every fifth seed) a white band.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "umbra/picture.h"

namespace testing_support {

// A picture of w × h in the layout, every sample zero.
inline umbra::Picture blank_picture(uint32_t w, uint32_t h, umbra::PixelLayout layout) {
    umbra::Picture p;
    p.width = w;
    p.height = h;
    p.layout = layout;
    p.data.resize(static_cast<std::size_t>(w) * h * umbra::channels(layout) * umbra::bytes_per_sample(layout));
    return p;
}

// A quick 32-bit mix of a sample's place, for large noisy pictures that take no time to make.
inline uint32_t mixed(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

// Gradients, a board of flat cells, grain and (every fifth seed) a white band, so that the
// grey of the lightest pixels, the darkest and everything between is taken.
inline umbra::Picture textured(uint32_t w, uint32_t h, uint32_t seed, umbra::PixelLayout layout) {
    umbra::Picture p = blank_picture(w, h, layout);
    const unsigned ch = umbra::channels(layout), bytes = umbra::bytes_per_sample(layout);
    // The parts that depend on the column or the row alone, worked out once.
    std::vector<uint32_t> column(static_cast<std::size_t>(w) * ch), row(static_cast<std::size_t>(h) * ch);
    std::vector<uint32_t> board_x(w), board_y(h), cells(64 * ch);
    for (uint32_t i = 0; i < 64 * ch; ++i) cells[i] = mixed(seed * 977 + i / ch + (i % ch) * 131) % 160;
    for (uint32_t x = 0; x < w; ++x) {
        board_x[x] = x * 9 / w;
        for (unsigned c = 0; c < ch; ++c) column[x * ch + c] = x * (40 + 13 * c) / (w + 1);
    }
    for (uint32_t y = 0; y < h; ++y) {
        board_y[y] = (y * 6 / h) * 11;
        for (unsigned c = 0; c < ch; ++c) row[y * ch + c] = y * (30 + 7 * c) / (h + 1);
    }
    // The test files build unoptimised and instrumented: the loop below works on plain pointers
    // and calls nothing but the mix at a sample (an element access or a std::min called per
    // sample was most of the time of the tests that draw a large picture).
    const uint32_t* const cell_of = cells.data();
    const uint32_t* const columns = column.data();
    const uint32_t* const across = board_x.data();
    uint8_t* out = p.data.data();
    for (uint32_t y = 0; y < h; ++y) {
        const bool white = seed % 5 == 0 && y * 4 / h == 1;
        const uint32_t* const rows = row.data() + std::size_t{y} * ch;
        const uint32_t down = board_y[y];
        const uint32_t row_mix = (y * 0x9E3779B1u) ^ seed;
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t* const cell_row = cell_of + (down + across[x]) * ch;
            const uint32_t* const col = columns + std::size_t{x} * ch;
            const uint32_t pixel_mix = row_mix ^ (x * 0x85EBCA77u);
            for (unsigned c = 0; c < ch; ++c) {
                const uint32_t grain = mixed(pixel_mix ^ (c << 28)) % 96;
                const uint32_t sum = cell_row[c] + col[c] + rows[c] + grain;
                const uint32_t v8 = white ? 255 : (sum < 255 ? sum : 255);
                if (bytes == 1) {
                    *out = static_cast<uint8_t>(v8);
                } else {
                    const auto v16 = static_cast<uint16_t>(v8 * 257 - (grain & 0xFF) * (v8 > 0));
                    std::memcpy(out, &v16, 2);
                }
                out += bytes;
            }
        }
    }
    return p;
}

}  // namespace testing_support
