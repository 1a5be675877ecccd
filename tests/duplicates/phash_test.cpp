// The perceptual hash: unchanged by quarter turns and mirrors, bit 63 always clear, and the
// file entry points that decide how (and whether) a file is decoded.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "../imaging/picture_files.h"
#include "../support/temp_dir.h"
#include "duplicates/phash.h"

namespace {

namespace fs = std::filesystem;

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
            }
            out[static_cast<std::size_t>(y) * n + x] = g[static_cast<std::size_t>(sy) * n + sx];
        }
    return out;
}

TEST(PerceptualHash, TurnsAndMirrorsShareOneHashAndBit63IsClear) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        const auto g = noise(32, 32, seed);
        const uint64_t h = phash::phash_of_luma(g, 32, 32);
        EXPECT_EQ(h >> 63, 0u);
        for (int kind = 0; kind < 5; ++kind) EXPECT_EQ(phash::phash_of_luma(transformed(g, 32, kind), 32, 32), h) << kind;
    }
    // Larger pictures too: the resample is symmetric under a quarter turn of a square picture.
    const auto big = noise(100, 100, 7);
    EXPECT_EQ(phash::phash_of_luma(transformed(big, 100, 2), 100, 100), phash::phash_of_luma(big, 100, 100));
}

TEST(PerceptualHash, EmptyPicturesHashToZeroAndLookAlikesStayClose) {
    EXPECT_EQ(phash::phash_of_luma({}, 0, 10), 0u);
    EXPECT_EQ(phash::phash_of_luma({}, 10, 0), 0u);
    const std::vector<uint8_t> short_buffer(10);
    EXPECT_EQ(phash::phash_of_luma(short_buffer, 32, 32), 0u);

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
    const uint64_t ha = phash::phash_of_luma(a, 320, 240), hb = phash::phash_of_luma(b, 160, 120);
    EXPECT_LE(std::popcount(ha ^ hb), 6);
    EXPECT_GT(std::popcount(ha ^ phash::phash_of_luma(other, 160, 120)), 12);
}

TEST(PerceptualHash, FilesAreReadByTheirExtension) {
    testing_support::TempDir dir;
    const auto jpeg = picture_files::jpeg_bytes(64, 48);
    picture_files::write_file(dir / "noext", jpeg);
    picture_files::write_file(dir / "clip.MP4", jpeg);
    // A RAW name whose only JPEG stream stops short: no preview decodes, so no hash.
    picture_files::write_file(dir / "shot.NEF", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() / 3));
    picture_files::write_file(dir / "photo.jpg", jpeg);

    const auto plain = phash::phash_of_path(dir / "photo.jpg");
    ASSERT_TRUE(plain);
    EXPECT_EQ(phash::phash_of_path(dir / "noext"), plain);
    EXPECT_FALSE(phash::phash_of_path(dir / "clip.MP4"));  // videos are never opened
    EXPECT_FALSE(phash::phash_of_path(dir / "shot.NEF"));
    EXPECT_FALSE(phash::phash_of_path(dir / "missing.mov"));
    EXPECT_FALSE(phash::phash_of_path(dir / "missing.jpg"));
    picture_files::write_file(dir / "broken.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 20));
    EXPECT_FALSE(phash::phash_of_path(dir / "broken.jpg"));
}

}  // namespace
