// Colour management to sRGB: which profiles can be used, which pictures pass untouched, and
// the converted pixels for Adobe RGB (1998) against hand-checked values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "umbra/colormanage.h"

namespace quill_umbra_colormanage_test {

using namespace umbra::colormanage;
using umbra::Picture;
using umbra::PixelLayout;

void be32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t fixed(double v) { return static_cast<uint32_t>(static_cast<int32_t>(std::lround(v * 65536.0))); }

struct Tag {
    std::string sig;
    std::vector<uint8_t> data;
};
std::vector<uint8_t> xyz(double x, double y, double z) {
    std::vector<uint8_t> d(20, 0);
    std::memcpy(d.data(), "XYZ ", 4);
    be32(d, 8, fixed(x));
    be32(d, 12, fixed(y));
    be32(d, 16, fixed(z));
    return d;
}
std::vector<uint8_t> curv(std::vector<uint16_t> entries, std::size_t drop = 0) {
    std::vector<uint8_t> d(12, 0);
    std::memcpy(d.data(), "curv", 4);
    be32(d, 8, static_cast<uint32_t>(entries.size()));
    for (auto e : entries) d.insert(d.end(), {static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e)});
    d.resize(d.size() - drop);
    return d;
}
std::vector<uint8_t> para(uint16_t function, double gamma) {
    std::vector<uint8_t> d(16, 0);
    std::memcpy(d.data(), "para", 4);
    d[8] = static_cast<uint8_t>(function >> 8);
    d[9] = static_cast<uint8_t>(function);
    be32(d, 12, fixed(gamma));
    return d;
}

std::vector<uint8_t> profile(const std::vector<Tag>& tags, const char* space = "RGB ") {
    std::vector<uint8_t> b(132 + 12 * tags.size(), 0);
    std::memcpy(b.data() + 16, space, 4);
    std::memcpy(b.data() + 36, "acsp", 4);
    be32(b, 128, static_cast<uint32_t>(tags.size()));
    for (std::size_t i = 0; i < tags.size(); ++i) {
        std::memcpy(b.data() + 132 + 12 * i, tags[i].sig.data(), 4);
        be32(b, 132 + 12 * i + 4, static_cast<uint32_t>(b.size()));
        be32(b, 132 + 12 * i + 8, static_cast<uint32_t>(tags[i].data.size()));
        b.insert(b.end(), tags[i].data.begin(), tags[i].data.end());
        while (b.size() % 4) b.push_back(0);
    }
    return b;
}

std::vector<Tag> matrix_tags(const std::array<std::array<double, 3>, 3>& m, const std::vector<uint8_t>& curve) {
    return {{"rXYZ", xyz(m[0][0], m[1][0], m[2][0])}, {"gXYZ", xyz(m[0][1], m[1][1], m[2][1])},
            {"bXYZ", xyz(m[0][2], m[1][2], m[2][2])}, {"rTRC", curve},
            {"gTRC", curve},                          {"bTRC", curve}};
}

Picture rgb8(std::vector<uint8_t> px) {
    const auto n = static_cast<uint32_t>(px.size() / 3);
    return *Picture::from_buffer(n, 1, PixelLayout::Rgb8, std::move(px));
}

TEST(ColourManagement, AdobeRgbPixelsAgainstKnownValues) {
    const Picture in = rgb8({128, 128, 128, 200, 100, 50, 0, 255, 0, 0, 0, 0, 255, 255, 255});
    for (const char* hint : {"2", "65535"}) {
        SCOPED_TRACE(hint);
        const Picture out = convert_to_srgb(in, std::nullopt, std::string_view(hint));
        EXPECT_EQ(out.data, (std::vector<uint8_t>{129, 129, 129, 227, 100, 42, 0, 255, 0, 0, 0, 0, 255, 255, 255}));
    }
    // The same through an embedded Adobe RGB profile (gamma as a one-entry curv of 0x0233).
    const auto adobe = profile(matrix_tags(kAdobeRgbD50, curv({0x0233})));
    EXPECT_EQ(convert_to_srgb(in, adobe, std::nullopt).data,
              (std::vector<uint8_t>{129, 129, 129, 227, 100, 42, 0, 255, 0, 0, 0, 0, 255, 255, 255}));
    // Hints other than exactly "2" or "65535", or none, change nothing.
    for (const char* hint : {"1", "02", "65535 ", ""}) EXPECT_EQ(convert_to_srgb(in, std::nullopt, std::string_view(hint)).data, in.data) << hint;
    EXPECT_EQ(convert_to_srgb(in, std::nullopt, std::nullopt).data, in.data);
}

// The conversion looks its codes up instead of working out a power per sample; over a
// lattice through the whole cube it must give exactly what the formula gives.
TEST(ColourManagement, LookupsGiveExactlyWhatTheFormulaGives) {
    auto encode = [](double c) {
        if (!(c > 0.0)) c = 0.0;
        if (c > 1.0) c = 1.0;
        const double e = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 0.4166666666666667) - 0.055;
        return static_cast<uint8_t>(std::clamp(std::round(e * 255.0), 0.0, 255.0));
    };
    std::vector<uint8_t> px;
    for (int r = 0; r < 256; r += 3)
        for (int g = 0; g < 256; g += 5)
            for (int b = 0; b < 256; b += 7) px.insert(px.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
    const std::size_t n = px.size() / 3;
    const Picture in = *Picture::from_buffer(static_cast<uint32_t>(n), 1, PixelLayout::Rgb8, px);
    const Picture out = convert_pixels(in, adobe_rgb_profile());
    const auto& m = kAdobeRgbD50;
    const auto& s = kXyzD50ToLinearSrgb;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double lin[3], xyz[3];
        for (int c = 0; c < 3; ++c) lin[c] = std::pow(std::min(px[i * 3 + c] / 255.0, 1.0), kAdobeRgbGamma);
        for (int r = 0; r < 3; ++r) xyz[r] = m[r][0] * lin[0] + m[r][1] * lin[1] + m[r][2] * lin[2];
        for (int r = 0; r < 3; ++r)
            if (out.data[i * 3 + r] != encode(s[r][0] * xyz[0] + s[r][1] * xyz[1] + s[r][2] * xyz[2])) ++differ;
    }
    EXPECT_EQ(differ, 0u);
}

TEST(ColourManagement, CurveTags) {
    const auto c1 = curv({0x0233});
    auto g = read_curve_tag(c1, 0, static_cast<uint32_t>(c1.size()));
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->kind, ToneCurve::Kind::Gamma);
    EXPECT_DOUBLE_EQ(g->gamma, 2.19921875);
    const auto c0 = curv({});
    EXPECT_EQ(read_curve_tag(c0, 0, 12)->kind, ToneCurve::Kind::Identity);
    const auto table = curv({0, 65535, 32768});
    auto t = read_curve_tag(table, 0, static_cast<uint32_t>(table.size()));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->kind, ToneCurve::Kind::Table);
    EXPECT_DOUBLE_EQ(t->decode(0.25), 0.5);  // halfway between entries 0 and 1
    EXPECT_DOUBLE_EQ(t->decode(1.0), 32768 / 65535.0);
    std::vector<uint16_t> many(1024, 1000);
    const auto cut = curv(many, 48);  // says 1024 entries, holds 1000
    EXPECT_FALSE(read_curve_tag(cut, 0, static_cast<uint32_t>(cut.size())).has_value());
    const auto p0 = para(0, 1.8);
    EXPECT_NEAR(read_curve_tag(p0, 0, 16)->gamma, 1.8, 1e-4);
    const auto p3 = para(3, 2.4);
    EXPECT_FALSE(read_curve_tag(p3, 0, 16).has_value());
    EXPECT_FALSE(read_curve_tag(p0, 0, 15).has_value());
    EXPECT_FALSE(read_curve_tag(p0, 4, 16).has_value());  // runs past the data
    const auto x = xyz(0.5, -0.25, 1.0);
    const auto got = read_xyz_tag(x, 0, 20);
    ASSERT_TRUE(got.has_value());
    EXPECT_DOUBLE_EQ(got->y, -0.25);
    EXPECT_FALSE(read_xyz_tag(x, 0, 19).has_value());
    EXPECT_FALSE(read_xyz_tag(c1, 0, static_cast<uint32_t>(c1.size())).has_value());
}

TEST(ColourManagement, UnusableProfilesLeaveThePictureUntouched) {
    const Picture in = rgb8({200, 100, 50});
    const auto good = profile(matrix_tags(kAdobeRgbD50, curv({0x0233})));
    ASSERT_TRUE(parse_icc_profile(good).has_value());
    std::vector<std::pair<std::string, std::vector<uint8_t>>> bad;
    bad.push_back({"131 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 131)});
    auto no_acsp = good;
    no_acsp[36] = 'x';
    bad.push_back({"no acsp", no_acsp});
    bad.push_back({"grey", profile(matrix_tags(kAdobeRgbD50, curv({0x0233})), "GRAY")});
    bad.push_back({"cmyk", profile(matrix_tags(kAdobeRgbD50, curv({0x0233})), "CMYK")});
    auto zero = good;
    be32(zero, 128, 0);
    bad.push_back({"no tags", zero});
    auto too_many = good;
    be32(too_many, 128, 257);
    bad.push_back({"257 tags", too_many});
    auto beyond = good;
    be32(beyond, 128, 200);  // a directory longer than the data
    bad.push_back({"directory past the end", beyond});
    auto tags = matrix_tags(kAdobeRgbD50, curv({0x0233}));
    tags[4].data = para(3, 2.2);
    bad.push_back({"para type 3 in gTRC", profile(tags)});
    tags = matrix_tags(kAdobeRgbD50, curv({0x0233}));
    tags.erase(tags.begin() + 2);
    bad.push_back({"no bXYZ", profile(tags)});
    tags = matrix_tags(kAdobeRgbD50, curv({0x0233}));
    tags.push_back({"gTRC", para(1, 2.2)});  // a later unreadable entry empties the slot
    bad.push_back({"later unreadable gTRC", profile(tags)});
    for (const auto& [name, bytes] : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parse_icc_profile(bytes).has_value());
        const Picture out = convert_to_srgb(in, bytes, std::string_view("2"));  // the hint is not consulted
        EXPECT_EQ(out.data, in.data);
    }
    // 256 tags are accepted when the directory fits.
    tags = matrix_tags(kAdobeRgbD50, curv({0x0233}));
    while (tags.size() < 256) tags.push_back({"desc", std::vector<uint8_t>(4, 0)});
    EXPECT_TRUE(parse_icc_profile(profile(tags)).has_value());
    // A later readable entry replaces the earlier one.
    tags = matrix_tags(kAdobeRgbD50, curv({0x0233}));
    tags.push_back({"rXYZ", xyz(0.1, 0.2, 0.3)});
    EXPECT_DOUBLE_EQ(parse_icc_profile(profile(tags))->matrix[1][0], std::lround(0.2 * 65536) / 65536.0);
}

TEST(ColourManagement, SrgbPrimariesPassWithoutTouchingAPixel) {
    // A 16-bit RGBA picture keeps its layout with sRGB colorants, whatever the curve.
    std::vector<uint8_t> px(2 * 4 * 2);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 17);
    const Picture deep = *Picture::from_buffer(2, 1, PixelLayout::Rgba16, px);
    auto near_srgb = kSrgbD50;
    near_srgb[0][0] += 0.009;
    const auto linear_srgb = profile(matrix_tags(near_srgb, curv({})));
    const Picture kept = convert_to_srgb(deep, linear_srgb, std::nullopt);
    EXPECT_EQ(kept.layout, PixelLayout::Rgba16);
    EXPECT_EQ(kept.data, deep.data);
    // Converted, it comes back 8-bit RGB without alpha.
    const Picture converted = convert_to_srgb(deep, std::nullopt, std::string_view("2"));
    EXPECT_EQ(converted.layout, PixelLayout::Rgb8);
    EXPECT_EQ(converted.data.size(), 2u * 3);
    // Just past the tolerance, it is converted.
    near_srgb[0][0] += 0.002;
    EXPECT_EQ(convert_to_srgb(deep, profile(matrix_tags(near_srgb, curv({}))), std::nullopt).layout, PixelLayout::Rgb8);
}

TEST(ColourManagement, ConversionClampsWhatFallsOutside) {
    // A negative gamma sends black to infinity: the result is clamped, never undefined.
    const auto wild = profile(matrix_tags(kAdobeRgbD50, para(0, -2.0)));
    const Picture out = convert_to_srgb(rgb8({0, 0, 0, 255, 255, 255}), wild, std::nullopt);
    ASSERT_EQ(out.data.size(), 6u);
    EXPECT_EQ(std::vector<uint8_t>(out.data.begin() + 3, out.data.end()), (std::vector<uint8_t>{255, 255, 255}));
    // An empty picture stays empty.
    const Picture empty = convert_to_srgb(Picture{}, std::nullopt, std::string_view("2"));
    EXPECT_TRUE(empty.data.empty());
}

}  // namespace
