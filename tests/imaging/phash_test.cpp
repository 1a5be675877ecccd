// The file entry points of the perceptual hash: how (and whether) a file is decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>

#include "support/picture_files.h"
#include "../support/temp_dir.h"
#include "imaging/meme_detector.h"
#include "imaging/phash.h"
#include "support/lookalike_pair.h"
#include "umbra/phash.h"

namespace imaging_phash_test {

namespace fs = std::filesystem;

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

// Pictures too small or too plain to stand for themselves get no look-alike fingerprint:
// neither the hash of a decoded picture nor that of a file.
TEST(PerceptualHash, TinyAndPlainPicturesHaveNoLookalikeFingerprint) {
    const auto rgb = [](uint32_t w, uint32_t h, auto colour) {
        umbra::Picture p{w, h, umbra::PixelLayout::Rgb8, {}};
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const auto [r, g, b] = colour(x, y, w, h);
                p.data.insert(p.data.end(), {r, g, b});
            }
        return p;
    };
    const auto card = [](uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        return std::array<uint8_t, 3>{static_cast<uint8_t>(x * 255 / std::max(1u, w - 1)),
                                      static_cast<uint8_t>(y * 255 / std::max(1u, h - 1)), 64};
    };
    const auto grey = [](uint8_t v) { return [v](uint32_t, uint32_t, uint32_t, uint32_t) { return std::array<uint8_t, 3>{v, v, v}; }; };
    const auto faint = [](uint32_t x, uint32_t, uint32_t, uint32_t) {
        return std::array<uint8_t, 3>{static_cast<uint8_t>(120 + x % 4), 120, 120};
    };
    struct Case {
        const char* what;
        umbra::Picture picture;
        bool fingerprint;
    };
    const Case cases[] = {
        {"a 1 × 1 pixel", rgb(1, 1, grey(90)), false},
        {"a 16 × 16 icon with detail", rgb(16, 16, card), false},
        {"a strip 31 pixels high", rgb(640, 31, card), false},
        {"a blank white frame", rgb(800, 600, grey(255)), false},
        {"a black frame", rgb(640, 480, grey(0)), false},
        {"a frame with only noise-level changes", rgb(640, 480, faint), false},
        {"a 32 × 32 picture with detail", rgb(32, 32, card), true},
        {"a photograph-sized picture", rgb(640, 480, card), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto hash = phash::lookalike_phash(c.picture);
        EXPECT_EQ(hash.has_value(), c.fingerprint);
        if (hash) EXPECT_EQ(*hash, umbra::phash_of_image(c.picture));
    }

    testing_support::TempDir dir;
    ASSERT_TRUE(picture_files::write_card(dir / "icon.png", 16, 16));
    ASSERT_TRUE(picture_files::write_card(dir / "photo.png", 320, 240));
    EXPECT_FALSE(phash::phash_of_path(dir / "icon.png"));
    EXPECT_TRUE(phash::phash_of_path(dir / "photo.png"));
}

TEST(PerceptualHash, AHalfSizeCopyIsNearWhicheverOrientationWonInEachPicture) {
    using lookalike_pair::Pair;
    const auto none = std::optional<umbra::OrientationHashes>();
    struct Case {
        const char* what;
        Pair pair;
        bool photo_eight, copy_eight;
        unsigned at_most, at_least;
    };
    const Case cases[] = {
        {"the eight of both", lookalike_pair::kFoundByThePhotosEight, true, true, 1, 0},
        {"the eight of both, the other pair", lookalike_pair::kFoundByTheCopysEight, true, true, 1, 0},
        {"the photo's eight only (a copy hashed before they were kept)", lookalike_pair::kFoundByThePhotosEight, true,
         false, 1, 0},
        {"the copy's eight only", lookalike_pair::kFoundByTheCopysEight, false, true, 1, 0},
        {"the eight of neither: the two hashes as they are", lookalike_pair::kFoundByThePhotosEight, false, false, 64, 20},
        {"the eight of neither, the other pair", lookalike_pair::kFoundByTheCopysEight, false, false, 64, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto photo = phash::lookalike_fingerprint(c.pair.photo());
        const auto copy = phash::lookalike_fingerprint(c.pair.copy());
        ASSERT_TRUE(photo && copy);
        const unsigned d = phash::fingerprint_distance(photo->hash, c.photo_eight ? photo->orientations : none,
                                                       copy->hash, c.copy_eight ? copy->orientations : none);
        EXPECT_LE(d, c.at_most);
        EXPECT_GE(d, c.at_least);
        EXPECT_EQ(d, phash::fingerprint_distance(copy->hash, c.copy_eight ? copy->orientations : none, photo->hash,
                                                 c.photo_eight ? photo->orientations : none));
    }

    // Kept as 64 bytes and read back only beside the hash they belong to.
    const auto photo = phash::lookalike_fingerprint(lookalike_pair::kFoundByThePhotosEight.photo());
    const auto copy = phash::lookalike_fingerprint(lookalike_pair::kFoundByThePhotosEight.copy());
    ASSERT_TRUE(photo && copy);
    const auto blob = phash::orientations_blob(photo->orientations);
    ASSERT_EQ(blob.size(), 64u);
    EXPECT_EQ(phash::orientations_of_blob(blob, photo->hash), photo->orientations);
    EXPECT_EQ(phash::orientations_of_blob(blob, copy->hash), std::nullopt);
    EXPECT_EQ(phash::orientations_of_blob(std::span(blob).first(63), photo->hash), std::nullopt);
}

// The scan hashes an 8-bit RGB picture from the grey rows the meme detector makes as it
// measures it, rather than from a pass of its own: the hash, its orientations and its spread
// must be the picture's own to the bit, and the detector's measures those it makes without
// handing rows over. The sizes reach each way the rows are made: a band of rows the grey copy
// takes together, rows it passes over, its own size (64 × 64, made without the one pass), the
// hash grid's size (32 × 32, its own grid), widths that leave a remainder of the vector loops,
// one row, and pictures too small for a fingerprint.
TEST(PerceptualHash, TheHashOfTheDetectorsGreyRowsIsThePicturesOwn) {
    struct Size {
        uint32_t w, h;
    };
    const Size sizes[] = {{400, 300}, {301, 203}, {64, 64}, {32, 32}, {33, 97}, {1000, 37}, {37, 1000},
                          {129, 1},   {1, 129},   {31, 50}, {130, 66}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.w << " x " << size.h);
        // Light that varies across the picture, with noise on it: a grid worth hashing.
        std::vector<uint8_t> rgb(std::size_t{size.w} * size.h * 3);
        uint32_t seed = size.w * 7919u + size.h;
        for (uint32_t y = 0; y < size.h; ++y)
            for (uint32_t x = 0; x < size.w; ++x) {
                uint8_t* px = rgb.data() + (std::size_t{y} * size.w + x) * 3;
                for (int c = 0; c < 3; ++c) {
                    seed = seed * 1664525u + 1013904223u;
                    const uint32_t wave = ((x * (c + 3) + y * (5 - c)) * 255u) / (size.w + size.h);
                    px[c] = static_cast<uint8_t>((wave + (seed >> 27)) & 0xff);
                }
            }
        const auto picture = umbra::Picture::from_buffer(size.w, size.h, umbra::PixelLayout::Rgb8, std::move(rgb));
        ASSERT_TRUE(picture);

        umbra::PhashOfRows rows(size.w, size.h);
        uint32_t next = 0;
        const auto handed = meme_detector::measure(*picture, [&](uint32_t y, const uint8_t* row) {
            EXPECT_EQ(y, next++) << "each row once, in order";
            rows.add(y, row);
        });
        EXPECT_EQ(next, size.h);
        const umbra::PhashReading own = umbra::read_phash_of_image(*picture), fed = rows.finish();
        EXPECT_EQ(fed.hash, own.hash);
        EXPECT_EQ(fed.orientations, own.orientations);
        EXPECT_EQ(fed.grid_spread, own.grid_spread);
        const auto kept = phash::lookalike_fingerprint(*picture);
        const auto made = phash::lookalike_fingerprint(fed, size.w, size.h);
        ASSERT_EQ(made.has_value(), kept.has_value());
        if (kept) EXPECT_EQ(made->orientations, kept->orientations);

        const auto alone = meme_detector::measure(*picture);
        EXPECT_EQ(handed.grey64, alone.grey64);
        EXPECT_EQ(handed.rgb32, alone.rgb32);
        EXPECT_EQ(handed.run_share, alone.run_share);
        EXPECT_EQ(handed.palette, alone.palette);
    }
}

}  // namespace
