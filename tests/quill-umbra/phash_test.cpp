// The perceptual hash: unchanged by quarter turns and mirrors, bit 63 always clear, close for
// the same picture at another size and far for another picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "umbra/phash.h"
#include "umbra/picture.h"
#include "support/textured_pictures.h"

namespace quill_umbra_phash_test {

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
        // The eight orientation hashes of a turned or mirrored grid are the original's eight in
        // another order, and the hash is the smallest of them.
        auto eight = umbra::orientation_hashes_of_luma(g, 32, 32);
        EXPECT_EQ(*std::min_element(eight.begin(), eight.end()), h);
        std::sort(eight.begin(), eight.end());
        for (int kind = 0; kind < 7; ++kind) {
            EXPECT_EQ(umbra::phash_of_luma(transformed(g, 32, kind), 32, 32), h) << kind;
            auto turned = umbra::orientation_hashes_of_luma(transformed(g, 32, kind), 32, 32);
            std::sort(turned.begin(), turned.end());
            EXPECT_EQ(turned, eight) << kind;
        }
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

// A colour picture of random patches, soft gradients and grain, different for each seed, in any layout.
umbra::Picture scene(uint32_t w, uint32_t h, uint32_t seed, umbra::PixelLayout layout) {
    std::mt19937 gen(seed);
    umbra::Picture p = testing_support::blank_picture(w, h, layout);
    const unsigned ch = umbra::channels(layout), bytes = umbra::bytes_per_sample(layout);
    uint32_t cells[35];  // a 7 × 5 board of random colours under the gradients
    for (auto& v : cells) v = gen();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < ch; ++c) {
                const uint32_t cell = (cells[(y * 5 / h) * 7 + x * 7 / w] >> (8 * c)) & 0xFF;
                const uint32_t base = (cell + x * (3 + c) * 64 / (w + 1) + y * (5 + 2 * c) * 64 / (h + 1)) % 256;
                const uint32_t v8 = std::min<uint32_t>(255, base + (gen() % 24));
                const std::size_t at = ((static_cast<std::size_t>(y) * w + x) * ch + c) * bytes;
                if (bytes == 1) {
                    p.data[at] = static_cast<uint8_t>(v8);
                } else {
                    const uint16_t v16 = static_cast<uint16_t>(v8 * 257 + (gen() % 200));
                    std::memcpy(&p.data[at], &v16, 2);
                }
            }
    return p;
}

// Pinned values: a faster resample must give every one of these bit for bit, at camera
// sizes, odd and thin sizes, every turn and mirror of a camera picture, and each layout.
TEST(PerceptualHash, PinnedHashesOfPicturesStayBitForBit) {
    using umbra::PixelLayout;
    struct Case {
        uint32_t w, h, seed;
        PixelLayout layout;
        uint32_t orientation;
        uint64_t expected;
    };
    const Case cases[] = {
        {2000, 1500, 1, PixelLayout::Rgb8, 1, 0x0860af49c709fb76ull},
        {2000, 1500, 2, PixelLayout::Rgb8, 2, 0x1c7ae3bf24585249ull},
        {2000, 1500, 2, PixelLayout::Rgb8, 3, 0x1c7ae3bf24585249ull},
        {2000, 1500, 2, PixelLayout::Rgb8, 4, 0x1c7ae3bf24585249ull},
        {2000, 1500, 2, PixelLayout::Rgb8, 5, 0x1c7ae3bf24585249ull},
        {2000, 1500, 2, PixelLayout::Rgb8, 6, 0x1c7ae3bf24585249ull},
        {2000, 1500, 2, PixelLayout::Rgb8, 7, 0x1c7ae3bf24585249ull},
        {2000, 1500, 2, PixelLayout::Rgb8, 8, 0x1c7ae3bf24585249ull},
        {1500, 2000, 3, PixelLayout::Rgb8, 1, 0x189e887c6cc5b4b6ull},
        {1001, 757, 4, PixelLayout::Rgb8, 6, 0x0072e553e78f9c25ull},
        {33, 31, 5, PixelLayout::Rgb8, 1, 0x005e31cf9dd0f1a3ull},
        {31, 33, 6, PixelLayout::Rgb8, 8, 0x187dfd07906cc4d4ull},
        {32, 32, 7, PixelLayout::Rgb8, 1, 0x0d460bd2d3c59976ull},
        {1, 1, 8, PixelLayout::Rgb8, 1, 0x57ba28d720c0d3d3ull},
        {7, 500, 9, PixelLayout::Rgb8, 1, 0x0663e4c36c3599dcull},
        {4000, 3, 10, PixelLayout::Rgb8, 1, 0x0f62d83525b55a27ull},
        {640, 480, 11, PixelLayout::Rgba8, 1, 0x19278b4bb7ca021full},
        {640, 480, 12, PixelLayout::L8, 1, 0x0578f95518426df6ull},
        {601, 403, 13, PixelLayout::Rgb16, 1, 0x1b3cc852b3ee4075ull},
        {333, 222, 14, PixelLayout::La8, 3, 0x1860e2b697cc6979ull},
    };
    for (const Case& c : cases) {
        const umbra::Picture turned = umbra::apply_exif_orientation(scene(c.w, c.h, c.seed, c.layout), c.orientation);
        const uint64_t got = umbra::phash_of_image(turned);
        EXPECT_EQ(got, c.expected) << c.w << "x" << c.h << " seed " << c.seed << " orientation " << c.orientation
                                   << ": 0x" << std::hex << got;
    }
}

using testing_support::textured;

// The hash and the grid's spread at sizes where a vectorised pass ends in a remainder (widths
// off every multiple of 8, 16 and 32), at camera size and beyond, thin and tiny pictures, the
// grid's own size and each layout; and the grey entry on the same sizes. Values from the
// scalar code the faster passes replaced.
TEST(PerceptualHash, PinnedReadingsOfOddSizesStayBitForBit) {
    using umbra::PixelLayout;
    struct Case {
        uint32_t w, h, seed;
        PixelLayout layout;
        uint32_t orientation;
        uint64_t hash;
        double spread;
    };
    const Case cases[] = {
        {4000, 3000, 21, PixelLayout::Rgb8, 1, 0x1334e268f43c7d43ull, 153},
        {3000, 4000, 25, PixelLayout::Rgb8, 1, 0x4ff22269ae2ee0dull, 164},
        {2001, 1499, 22, PixelLayout::Rgb8, 8, 0x17dbff267480097ull, 162},
        {4017, 13, 23, PixelLayout::Rgb8, 1, 0x3c1c8bf4dcf31414ull, 160},
        {15, 4001, 24, PixelLayout::Rgb8, 1, 0x1909f6cd41ecec54ull, 140},
        {1024, 769, 30, PixelLayout::Rgb8, 3, 0x1b33a904733bdc8cull, 167},
        {47, 35, 26, PixelLayout::Rgb8, 1, 0x12b760ee33b4ae3ull, 185},
        {63, 65, 27, PixelLayout::Rgb8, 1, 0x3354f3ccd356011bull, 150},
        {33, 32, 28, PixelLayout::Rgb8, 1, 0xa16d04ac6b17f6bull, 188},
        {32, 32, 35, PixelLayout::Rgb8, 1, 0x132457ee4321e8dbull, 198},
        {31, 31, 29, PixelLayout::Rgb8, 1, 0x4029c4b5719fef6ull, 213},
        {2, 3, 31, PixelLayout::Rgb8, 1, 0xf62699d949f4962ull, 111},
        {7, 1, 32, PixelLayout::Rgb8, 1, 0x20615fa55fa5a1a5ull, 68},
        {1, 7, 33, PixelLayout::Rgb8, 1, 0x32f24df20cb2b2b2ull, 110},
        {255, 17, 34, PixelLayout::Rgb8, 1, 0x231bf471cad94c2cull, 164},
        {1003, 751, 36, PixelLayout::Rgba8, 1, 0x1e538b0e36a60b5bull, 159},
        {997, 601, 37, PixelLayout::L8, 5, 0x67871d93e4ea8b1ull, 174},
        {401, 299, 38, PixelLayout::La8, 1, 0x3163b8396b60ecfull, 167},
        {259, 131, 40, PixelLayout::Rgb16, 1, 0x31529dc833ac7edull, 167},
    };
    for (const Case& c : cases) {
        const umbra::Picture turned = umbra::apply_exif_orientation(textured(c.w, c.h, c.seed, c.layout), c.orientation);
        const umbra::PhashReading got = umbra::read_phash_of_image(turned);
        EXPECT_EQ(got.hash, c.hash) << c.w << "x" << c.h << " seed " << c.seed << " orientation " << c.orientation
                                    << ": 0x" << std::hex << got.hash;
        EXPECT_EQ(got.grid_spread, c.spread) << c.w << "x" << c.h << " seed " << c.seed << ": " << got.grid_spread;
    }

    struct GreyCase {
        uint32_t w, h, seed;
        uint64_t hash;
    };
    const GreyCase greys[] = {
        {4000, 3000, 41, 0x4496c446cf9b9fcull},
        {1001, 3, 42, 0x1171e2a51d8e3d8eull},
        {17, 999, 43, 0x1431bbdb310363d3ull},
        {33, 31, 44, 0x3a4c1f44c6bd8fcull},
        {100, 1, 45, 0x3f7a50bac0b0ba98ull},
        {3, 2, 46, 0x2525c9dac8ccb633ull},
    };
    for (const GreyCase& c : greys) {
        const umbra::Picture grey = textured(c.w, c.h, c.seed, PixelLayout::L8);
        const uint64_t got = umbra::phash_of_luma(grey.data, c.w, c.h);
        EXPECT_EQ(got, c.hash) << c.w << "x" << c.h << " seed " << c.seed << ": 0x" << std::hex << got;
    }
}

// The grey of every one of the 2^24 colours is the rounded Rec. 709 sum worked out with a
// plain division, whichever way the processor makes it (the vectorised multiply-shift
// included), and at every place in a row, including the last few pixels of one.
TEST(PerceptualHash, GreyOfEveryColourIsTheRoundedRec709Sum) {
    constexpr std::size_t kRow = 4099;  // a row that ends off every vector width
    std::vector<uint8_t> rgb(kRow * 3), grey(kRow);
    uint32_t colour = 0, wrong = 0;
    while (colour < (1u << 24)) {
        std::size_t n = 0;
        for (; n < kRow && colour < (1u << 24); ++n, ++colour) {
            rgb[n * 3] = static_cast<uint8_t>(colour >> 16);
            rgb[n * 3 + 1] = static_cast<uint8_t>(colour >> 8);
            rgb[n * 3 + 2] = static_cast<uint8_t>(colour);
        }
        umbra::rec709_grey(std::span<const uint8_t>(rgb.data(), n * 3), grey);
        for (std::size_t i = 0; i < n; ++i) {
            const uint32_t r = rgb[i * 3], g = rgb[i * 3 + 1], b = rgb[i * 3 + 2];
            const auto expected = static_cast<uint8_t>((2126 * r + 7152 * g + 722 * b + 5000) / 10000);
            if (grey[i] != expected && ++wrong <= 5)
                ADD_FAILURE() << "rgb " << r << "," << g << "," << b << ": " << int{grey[i]} << " for " << int{expected};
        }
    }
    EXPECT_EQ(wrong, 0u);
    // A grey buffer shorter than the colours takes only as many as it holds.
    std::vector<uint8_t> two(2, 7);
    const uint8_t white[9] = {255, 255, 255, 255, 255, 255, 255, 255, 255};
    umbra::rec709_grey(white, two);
    EXPECT_EQ(two, (std::vector<uint8_t>{255, 255}));
}

}  // namespace
