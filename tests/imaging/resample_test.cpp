// Resampling for thumbnails: a reduction makes each new pixel the mean of the source pixels
// its area covers (the ones its edges cut counted by the part inside), an enlargement still
// interpolates, the size is always exactly the one asked for, and an upright thumbnail is the
// same whether the picture is turned before the reduction or the thumbnail after it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "imaging/resample.h"
#include "imaging/pictures.h"
#include "support/temp_dir.h"

namespace imaging_resample_test {

// A grey w × h picture as 8-bit RGB, the same value in all three channels.
umbra::Picture grey_rgb(uint32_t w, uint32_t h, const std::vector<uint8_t>& values) {
    umbra::Picture p{w, h, umbra::PixelLayout::Rgb8, {}};
    for (uint8_t v : values) p.data.insert(p.data.end(), {v, v, v});
    return p;
}

// The area mean of a grey picture worked out in floating point, one new pixel at a time.
double area_mean(const umbra::Picture& p, uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
    const double sx = static_cast<double>(p.width) / w, sy = static_cast<double>(p.height) / h;
    double sum = 0;
    for (uint32_t j = 0; j < p.height; ++j)
        for (uint32_t i = 0; i < p.width; ++i) {
            const double ox = std::max(0.0, std::min<double>(i + 1, (x + 1) * sx) - std::max<double>(i, x * sx));
            const double oy = std::max(0.0, std::min<double>(j + 1, (y + 1) * sy) - std::max<double>(j, y * sy));
            sum += ox * oy * p.data[(static_cast<std::size_t>(j) * p.width + i) * 3];
        }
    return sum / (sx * sy);
}

TEST(ThumbnailResample, AReductionIsTheAreaMeanOfWhatEachPixelCovers) {
    // Five samples to two: each new pixel covers two and a half of them.
    const auto row = grey_rgb(5, 1, {0, 100, 200, 50, 250});
    const auto two = imaging::resample_rgb8(row, 2, 1, imaging::Filter::Average);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->width, 2u);
    EXPECT_EQ(two->height, 1u);
    EXPECT_EQ(two->data, (std::vector<uint8_t>{80, 80, 80, 160, 160, 160}));

    // Colours stay apart: a red half and a blue half keep their own channels.
    umbra::Picture halves{4, 1, umbra::PixelLayout::Rgb8, {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255}};
    const auto split = imaging::resample_rgb8(halves, 2, 1, imaging::Filter::Average);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->data, (std::vector<uint8_t>{255, 0, 0, 0, 0, 255}));

    // Noise at camera-like proportions, against the mean worked out pixel by pixel; one side
    // reduced while the other keeps its length is a reduction too.
    std::mt19937 gen(3);
    std::vector<uint8_t> values(97 * 61);
    for (auto& v : values) v = static_cast<uint8_t>(gen() & 0xFF);
    const auto noise = grey_rgb(97, 61, values);
    struct Size {
        uint32_t w, h;
    };
    for (const Size s : {Size{36, 23}, Size{97, 10}, Size{1, 1}, Size{50, 61}}) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        const auto small = imaging::resample_rgb8(noise, s.w, s.h, imaging::Filter::Average);
        ASSERT_TRUE(small);
        ASSERT_EQ(small->data.size(), std::size_t{s.w} * s.h * 3);
        for (uint32_t y = 0; y < s.h; ++y)
            for (uint32_t x = 0; x < s.w; ++x) {
                const std::size_t at = (static_cast<std::size_t>(y) * s.w + x) * 3;
                EXPECT_NEAR(small->data[at], area_mean(noise, s.w, s.h, x, y), 0.5 + 1e-9) << x << "," << y;
                EXPECT_EQ(small->data[at], small->data[at + 1]);
                EXPECT_EQ(small->data[at], small->data[at + 2]);
            }
    }
}

TEST(ThumbnailResample, EnlargingInterpolatesAndOtherLayoutsComeAsRgb) {
    // Wider than the picture: neighbouring pixels are interpolated, so the ends keep their
    // values and the middle lies between them.
    const auto row = grey_rgb(2, 1, {0, 200});
    const auto wide = imaging::resample_rgb8(row, 8, 1, imaging::Filter::Average);
    ASSERT_TRUE(wide);
    ASSERT_EQ(wide->width, 8u);
    EXPECT_LE(wide->data.front(), 30);
    EXPECT_GE(wide->data[7 * 3], 170);
    for (uint32_t x = 1; x < 8; ++x) EXPECT_GE(wide->data[x * 3], wide->data[(x - 1) * 3]);

    // Grey with alpha is reduced as RGB, the alpha dropped rather than blended.
    umbra::Picture la{2, 1, umbra::PixelLayout::La8, {10, 0, 30, 255}};
    const auto one = imaging::resample_rgb8(la, 1, 1, imaging::Filter::Average);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->layout, umbra::PixelLayout::Rgb8);
    EXPECT_EQ(one->data, (std::vector<uint8_t>{20, 20, 20}));

    EXPECT_FALSE(imaging::resample_rgb8(umbra::Picture{}, 4, 4, imaging::Filter::Average));
}

std::vector<char> file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ThumbnailResample, TurningBeforeOrAfterTheReductionGivesTheSameThumbnail) {
    testing_support::TempDir dir;
    // Odd sizes, so that every edge pixel is cut, and noise, so that any pixel out of place shows.
    std::mt19937 gen(17);
    umbra::Picture picture{701, 403, umbra::PixelLayout::Rgb8, std::vector<uint8_t>(701 * 403 * 3)};
    for (auto& v : picture.data) v = static_cast<uint8_t>(gen() & 0xFF);
    for (uint32_t turn = 1; turn <= 8; ++turn) {
        SCOPED_TRACE("orientation " + std::to_string(turn));
        const auto made = dir / ("made" + std::to_string(turn) + ".jpg");
        const auto expected = dir / ("expected" + std::to_string(turn) + ".jpg");
        ASSERT_TRUE(imaging::write_upright_thumbnail(picture, turn, std::nullopt, std::string("1"), made));
        // The order the thumbnail maker describes: turn the whole picture, then fit it.
        const auto upright = umbra::apply_exif_orientation(picture, turn);
        ASSERT_TRUE(imaging::write_thumbnail(upright, {upright.width, upright.height}, expected));
        const auto a = file_bytes(made), b = file_bytes(expected);
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(a == b);
    }
}

}  // namespace
