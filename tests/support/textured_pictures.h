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
    std::size_t at = 0;
    for (uint32_t y = 0; y < h; ++y) {
        const bool white = seed % 5 == 0 && y * 4 / h == 1;
        for (uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < ch; ++c) {
                const uint32_t cell = cells[(board_y[y] + board_x[x]) * ch + c];
                const uint32_t grain = mixed((y * 0x9E3779B1u) ^ (x * 0x85EBCA77u) ^ (c << 28) ^ seed) % 96;
                const uint32_t v8 = white ? 255 : std::min<uint32_t>(cell + column[x * ch + c] + row[y * ch + c] + grain, 255);
                if (bytes == 1) {
                    p.data[at] = static_cast<uint8_t>(v8);
                } else {
                    const auto v16 = static_cast<uint16_t>(v8 * 257 - (grain & 0xFF) * (v8 > 0));
                    std::memcpy(&p.data[at], &v16, 2);
                }
                at += bytes;
            }
    }
    return p;
}

}  // namespace testing_support
