// Resampling for thumbnails: a reduction makes each new pixel the mean of the source pixels
// its area covers (the ones its edges cut counted by the part inside), an enlargement still
// interpolates, the size is always exactly the one asked for, and an upright thumbnail is the
// same whether the picture is turned before the reduction or the thumbnail after it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "imaging/colormanage.h"
#include "imaging/resample.h"
#include "imaging/pictures.h"
#include "support/temp_dir.h"
#include "support/textured_pictures.h"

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

using testing_support::textured;

TEST(ThumbnailResample, ColoursConvertedOnTheReducedPictureDifferByASmallColourDifferenceOnly) {
    // Adobe RGB by the EXIF note, upright and turned a quarter: the thumbnail is reduced first and
    // its few pixels converted, where the whole picture was converted and then reduced before.
    // A photo-like picture: soft colours across the frame, within sRGB's gamut, and a fine grain.
    umbra::Picture picture = testing_support::blank_picture(1203, 807, umbra::PixelLayout::Rgb8);
    for (uint32_t y = 0; y < picture.height; ++y)
        for (uint32_t x = 0; x < picture.width; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                const uint32_t soft = 50 + (x * (60 + 20 * c) / picture.width) + (y * (70 - 15 * c) / picture.height);
                const uint32_t grain = testing_support::mixed((y * 0x9E3779B1u) ^ (x * 0x85EBCA77u) ^ (c << 28)) % 9;
                picture.data[(std::size_t{y} * picture.width + x) * 3 + c] = static_cast<uint8_t>(soft + grain);
            }
    for (const uint32_t turn : {1u, 6u}) {
        SCOPED_TRACE("orientation " + std::to_string(turn));
        const bool quarter = turn >= 5;
        const std::pair<uint32_t, uint32_t> upright_size =
            quarter ? std::pair{picture.height, picture.width} : std::pair{picture.width, picture.height};
        const auto made = imaging::upright_thumbnail(picture, upright_size, turn, std::nullopt, "2");
        ASSERT_TRUE(made);
        const auto upright = colormanage::to_srgb(picture, true, turn, std::nullopt, "2");
        const auto [w, h] = imaging::fit_into_box(upright.width, upright.height, imaging::kThumbnailBox);
        const auto before = imaging::resample_rgb8(upright, w, h, imaging::Filter::Average);
        const auto unconverted =
            imaging::resample_rgb8(umbra::apply_exif_orientation(picture, turn), w, h, imaging::Filter::Average);
        ASSERT_TRUE(before && unconverted);
        ASSERT_EQ(made->width, before->width);
        ASSERT_EQ(made->height, before->height);
        const auto differences = [](const umbra::Picture& a, const umbra::Picture& b) {
            int most = 0;
            double sum = 0;
            for (std::size_t i = 0; i < a.data.size(); ++i) {
                const int d = std::abs(int{a.data[i]} - int{b.data[i]});
                most = std::max(most, d);
                sum += d;
            }
            return std::pair{most, sum / static_cast<double>(a.data.size())};
        };
        const auto [most, mean] = differences(*made, *before);
        EXPECT_LE(most, 3);
        EXPECT_LT(mean, 0.5);
        // The colours were converted all the same: much farther from the picture's own.
        const double from_unconverted = differences(*made, *unconverted).second;
        EXPECT_GT(from_unconverted, 1.0);
        EXPECT_GT(from_unconverted, 4 * mean);
    }
}

// FNV-1a of the bytes.
uint64_t digest(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

// Every byte of a reduction pinned, by digest, at camera sizes, sizes whose rows end off any
// multiple of 8, 16 and 32 samples, thin and tiny pictures, reductions of one side only or of
// barely a pixel, and each layout that is reduced to RGB first. Values from the scalar code
// the faster passes replaced.
TEST(ThumbnailResample, PinnedReductionsStayByteForByte) {
    using umbra::PixelLayout;
    struct Case {
        uint32_t w, h, seed;
        PixelLayout layout;
        uint32_t to_w, to_h;  // 0: fitted into the thumbnail box
        uint64_t expected;
    };
    const Case cases[] = {
        {4000, 3000, 51, PixelLayout::Rgb8, 0, 0, 0xdd66bc1075bf9669ull},
        {3000, 4000, 55, PixelLayout::Rgb8, 0, 0, 0x68182d3f5f8b5047ull},
        {2001, 1499, 52, PixelLayout::Rgb8, 0, 0, 0x289159dd29cebce3ull},
        {1001, 757, 53, PixelLayout::Rgb8, 0, 0, 0xa91a138311bb46b0ull},
        {1001, 757, 54, PixelLayout::Rgb8, 1000, 756, 0x28bc9dba9c873507ull},
        {4017, 13, 56, PixelLayout::Rgb8, 0, 0, 0xb9912dfc07c3e9b8ull},
        {13, 4017, 57, PixelLayout::Rgb8, 0, 0, 0x37702f3d9b101553ull},
        {1000, 1, 58, PixelLayout::Rgb8, 0, 0, 0x66f460417de3416bull},
        {1, 1000, 59, PixelLayout::Rgb8, 0, 0, 0x59d32263498bb74ull},
        {97, 61, 60, PixelLayout::Rgb8, 97, 10, 0x9dbd8b3dbe0db24cull},
        {97, 61, 61, PixelLayout::Rgb8, 36, 61, 0xd91f9f723ca72a08ull},
        {37, 23, 62, PixelLayout::Rgb8, 5, 3, 0x136c7c8308f067a2ull},
        {17, 17, 63, PixelLayout::Rgb8, 16, 16, 0x3224611c36ad11e9ull},
        {33, 65, 64, PixelLayout::Rgb8, 1, 1, 0x5cd2a21a692cf47bull},
        {700, 300, 65, PixelLayout::Rgb8, 699, 299, 0x814b7038e5180a11ull},
        {5461, 3, 66, PixelLayout::Rgb8, 1, 1, 0x6d6aea1a725e89f6ull},
        {5, 259, 71, PixelLayout::Rgb8, 2, 1, 0xbb9032db8e1f9a79ull},
        {5, 260, 72, PixelLayout::Rgb8, 2, 1, 0xc00e779a8cbf1877ull},
        {3, 1000, 73, PixelLayout::Rgb8, 1, 1, 0xa880911b25c14e66ull},
        {600, 7, 74, PixelLayout::Rgb8, 1, 2, 0xc58aa621f1612b45ull},
        {1003, 751, 67, PixelLayout::Rgba8, 0, 0, 0x4095069f8f1b72d5ull},
        {997, 601, 68, PixelLayout::L8, 0, 0, 0x6301169111691e21ull},
        {401, 299, 69, PixelLayout::La8, 0, 0, 0xfb39e1cf755f26ull},
        {639, 479, 70, PixelLayout::Rgb16, 0, 0, 0xb74553b9fab396b2ull},
    };
    for (const Case& c : cases) {
        const auto [fw, fh] = imaging::fit_into_box(c.w, c.h, imaging::kThumbnailBox);
        const uint32_t w = c.to_w ? c.to_w : fw, h = c.to_h ? c.to_h : fh;
        const auto small = imaging::resample_rgb8(textured(c.w, c.h, c.seed, c.layout), w, h, imaging::Filter::Average);
        ASSERT_TRUE(small) << c.w << "x" << c.h;
        ASSERT_EQ(small->width, w);
        ASSERT_EQ(small->height, h);
        ASSERT_EQ(small->data.size(), std::size_t{w} * h * 3);
        const uint64_t got = digest(small->data);
        EXPECT_EQ(got, c.expected) << c.w << "x" << c.h << " seed " << c.seed << " to " << w << "x" << h << ": 0x"
                                   << std::hex << got;
    }

    // A picture of more than 2^24 pixels reduced to one: the sums across pass 32 bits, the
    // case the vector pass across leaves to the plain one. Its pixel is the exact mean.
    {
        constexpr uint32_t kSide = 4105;
        umbra::Picture big{kSide, kSide, PixelLayout::Rgb8, std::vector<uint8_t>(std::size_t{kSide} * kSide * 3)};
        // Row y is the first row with 13 · y added to every byte; the first row's samples are
        // 7 · x + 5 · c + x² / 512.
        constexpr std::size_t kRow = std::size_t{kSide} * 3;
        std::vector<uint8_t> first(kRow);
        for (uint32_t x = 0; x < kSide; ++x)
            for (uint32_t c = 0; c < 3; ++c) first[x * 3 + c] = static_cast<uint8_t>(x * 7 + c * 5 + x * x / 512);
        uint64_t total[3] = {0, 0, 0};
        for (uint32_t y = 0; y < kSide; ++y) {
            uint8_t* const row = big.data.data() + y * kRow;
            const auto shift = static_cast<uint8_t>(y * 13);
            for (std::size_t i = 0; i < kRow; ++i) row[i] = static_cast<uint8_t>(first[i] + shift);
        }
        for (std::size_t i = 0; i < big.data.size(); i += 3)
            for (std::size_t c = 0; c < 3; ++c) total[c] += big.data[i + c];
        const auto one = imaging::resample_rgb8(big, 1, 1, imaging::Filter::Average);
        ASSERT_TRUE(one);
        const uint64_t n = uint64_t{kSide} * kSide;
        EXPECT_EQ(one->data, (std::vector<uint8_t>{static_cast<uint8_t>((total[0] + n / 2) / n),
                                                   static_cast<uint8_t>((total[1] + n / 2) / n),
                                                   static_cast<uint8_t>((total[2] + n / 2) / n)}));
    }

    // White at the most source rows and columns a new pixel can sum in 16 bits before that
    // would overflow, and one past them: the mean stays white.
    for (const uint32_t n : {258u, 259u, 260u, 600u}) {
        for (const bool tall : {true, false}) {
            umbra::Picture white{tall ? 5 : n, tall ? n : 5, PixelLayout::Rgb8,
                                 std::vector<uint8_t>(std::size_t{n} * 5 * 3, 255)};
            const auto one = imaging::resample_rgb8(white, tall ? 2 : 1, tall ? 1 : 2, imaging::Filter::Average);
            ASSERT_TRUE(one);
            EXPECT_EQ(one->data, std::vector<uint8_t>(6, 255)) << n << (tall ? " rows" : " columns");
        }
    }
}

}  // namespace
