// The perceptual hash: unchanged by quarter turns and mirrors, bit 63 always clear, close for
// the same picture at another size and far for another picture.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "umbra/phash.h"

namespace {

std::vector<uint8_t> noise(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> g(static_cast<std::size_t>(w) * h);
    for (auto& v : g) v = static_cast<uint8_t>(gen() & 0xFF);
    return g;
}

// (x, y) of the turned grid read from the original.
std::vector<uint8_t> transformed(const std::vector<uint8_t>& g, int n, int kind) {
    std::vector<uint8_t> out(g.size());
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            int sx = x, sy = y;
            switch (kind) {
                case 0: sx = n - 1 - x; break;                  // mirror left-right
                case 1: sy = n - 1 - y; break;                  // mirror top-bottom
                case 2: sx = y; sy = n - 1 - x; break;          // quarter turn
                case 3: sx = n - 1 - x; sy = n - 1 - y; break;  // half turn
                case 4: sx = y; sy = x; break;                  // transpose
                case 5: sx = n - 1 - y; sy = x; break;          // three-quarter turn
                case 6: sx = n - 1 - y; sy = n - 1 - x; break;  // the other diagonal
            }
            out[static_cast<std::size_t>(y) * n + x] = g[static_cast<std::size_t>(sy) * n + sx];
        }
    return out;
}

TEST(PerceptualHash, TurnsAndMirrorsShareOneHashAndBit63IsClear) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        const auto g = noise(32, 32, seed);
        const uint64_t h = umbra::phash_of_luma(g, 32, 32);
        EXPECT_EQ(h >> 63, 0u);
        for (int kind = 0; kind < 7; ++kind) EXPECT_EQ(umbra::phash_of_luma(transformed(g, 32, kind), 32, 32), h) << kind;
    }
    // Larger pictures too: the resample is symmetric under a quarter turn of a square picture.
    const auto big = noise(100, 100, 7);
    EXPECT_EQ(umbra::phash_of_luma(transformed(big, 100, 2), 100, 100), umbra::phash_of_luma(big, 100, 100));
    // A landscape picture and its portrait quarter turn: resampled in the other order, so at
    // most a rounding apart.
    const auto wide = noise(120, 72, 5);
    std::vector<uint8_t> tall(wide.size());
    for (uint32_t y = 0; y < 120; ++y)
        for (uint32_t x = 0; x < 72; ++x) tall[y * 72 + x] = wide[(71 - x) * 120 + y];
    EXPECT_LE(std::popcount(umbra::phash_of_luma(tall, 72, 120) ^ umbra::phash_of_luma(wide, 120, 72)), 2);
}

TEST(PerceptualHash, EmptyPicturesHashToZeroAndLookAlikesStayClose) {
    EXPECT_EQ(umbra::phash_of_luma({}, 0, 10), 0u);
    EXPECT_EQ(umbra::phash_of_luma({}, 10, 0), 0u);
    const std::vector<uint8_t> short_buffer(10);
    EXPECT_EQ(umbra::phash_of_luma(short_buffer, 32, 32), 0u);

    // The same picture at two sizes hashes nearly alike; an unrelated one does not.
    const auto blocks = [](uint32_t w, uint32_t h) {
        const auto cells = noise(8, 8, 11);
        std::vector<uint8_t> g(static_cast<std::size_t>(w) * h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) g[y * w + x] = cells[(y * 8 / h) * 8 + x * 8 / w];
        return g;
    };
    const auto a = blocks(320, 240);
    const auto b = blocks(160, 120);
    const auto other = noise(160, 120, 9);
    const uint64_t ha = umbra::phash_of_luma(a, 320, 240), hb = umbra::phash_of_luma(b, 160, 120);
    EXPECT_LE(std::popcount(ha ^ hb), 6);
    EXPECT_GT(std::popcount(ha ^ umbra::phash_of_luma(other, 160, 120)), 12);
}

}  // namespace
