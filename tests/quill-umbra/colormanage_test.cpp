// Colour management to sRGB: which profiles can be used, which pictures pass untouched (the
// sRGB profiles met in photos), the converted pixels for Adobe RGB (1998) against
// hand-checked values and for Display P3 against lcms2, and the fast conversion against the
// formula on every code.
#include <gtest/gtest.h>
#include <lcms2.h>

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
// A "para" tag of any function with its parameters g, a, b, ... in order.
std::vector<uint8_t> para_with(uint16_t function, const std::vector<double>& params) {
    std::vector<uint8_t> d(12 + 4 * params.size(), 0);
    std::memcpy(d.data(), "para", 4);
    d[8] = static_cast<uint8_t>(function >> 8);
    d[9] = static_cast<uint8_t>(function);
    for (std::size_t k = 0; k < params.size(); ++k) be32(d, 12 + 4 * k, fixed(params[k]));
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

// ---- profiles as other programs write them, made with lcms2
std::vector<uint8_t> saved(cmsHPROFILE h) {
    cmsUInt32Number size = 0;
    std::vector<uint8_t> out;
    if (h && cmsSaveProfileToMem(h, nullptr, &size)) {
        out.resize(size);
        if (!cmsSaveProfileToMem(h, out.data(), &size)) out.clear();
    }
    if (h) cmsCloseProfile(h);
    return out;
}
// lcms2's own sRGB: version 4 with parametric curves, or version 2, where the curves become
// 4096-entry tables.
std::vector<uint8_t> lcms_srgb_bytes(double version) {
    cmsHPROFILE h = cmsCreate_sRGBProfile();
    cmsSetProfileVersion(h, version);
    return saved(h);
}
// Display P3 as phones write it: DCI-P3 primaries, D65, the sRGB curve as parametric type 3.
std::vector<uint8_t> p3_profile_bytes() {
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
    const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, p);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return saved(h);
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

// The exact conversion of one code by the formula: double-precision sums, the sRGB encoding
// by its power.
uint8_t exact_encode(double c) {
    if (!(c > 0.0)) c = 0.0;
    if (c > 1.0) c = 1.0;
    const double e = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 0.4166666666666667) - 0.055;
    return static_cast<uint8_t>(std::clamp(std::round(e * 255.0), 0.0, 255.0));
}

struct Mismatch {
    std::size_t samples = 0, differ = 0;
    int worst = 0;
};

// Compares convert_to_srgb of `px` (8-bit RGB) with the formula through `from`.
Mismatch against_formula(const std::vector<uint8_t>& px, const IccProfile& from,
                         std::optional<std::span<const uint8_t>> bytes, std::optional<std::string_view> hint) {
    const std::size_t n = px.size() / 3;
    const Picture out = convert_to_srgb(*Picture::from_buffer(static_cast<uint32_t>(n), 1, PixelLayout::Rgb8, px), bytes, hint);
    std::array<std::array<double, 256>, 3> lin{};
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) lin[c][v] = from.curves[c].decode(v / 255.0);
    const auto& m = from.matrix;
    const auto& s = kXyzD50ToLinearSrgb;
    Mismatch r;
    for (std::size_t i = 0; i < n; ++i) {
        const double l[3] = {lin[0][px[i * 3]], lin[1][px[i * 3 + 1]], lin[2][px[i * 3 + 2]]};
        double xyz[3];
        for (int k = 0; k < 3; ++k) xyz[k] = m[k][0] * l[0] + m[k][1] * l[1] + m[k][2] * l[2];
        for (int k = 0; k < 3; ++k) {
            const int want = exact_encode(s[k][0] * xyz[0] + s[k][1] * xyz[1] + s[k][2] * xyz[2]);
            const int d = std::abs(want - int{out.data[i * 3 + k]});
            r.differ += d != 0;
            r.worst = std::max(r.worst, d);
            ++r.samples;
        }
    }
    return r;
}

// The conversion looks its codes up in fixed point instead of working out the matrices and
// a power per sample. Over every code of each channel, against a lattice of the other two
// (for parametric curves, gamma curves and tables), it gives what the formula gives: one
// code off at most, and only for the rare sums that lie right on a boundary between codes.
TEST(ColourManagement, FastConversionGivesTheFormulaOnEveryCode) {
    // Every code in every channel, each against a lattice of the other two.
    std::vector<uint8_t> cube;
    for (int x = 0; x < 256; ++x)
        for (int y = 0; y < 256; y += 3)
            for (int z = 0; z < 256; z += 5)
                cube.insert(cube.end(), {uint8_t(x), uint8_t(y), uint8_t(z), uint8_t(z), uint8_t(x), uint8_t(y),
                                         uint8_t(y), uint8_t(z), uint8_t(x)});
    std::vector<uint16_t> table(1024);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<uint16_t>(std::lround(65535 * std::pow(i / 1023.0, 1.8)));
    const auto p3 = p3_profile_bytes();
    const auto table_profile = profile(matrix_tags(kAdobeRgbD50, curv(table)));
    struct Case {
        const char* name;
        const std::vector<uint8_t>& pixels;
        std::optional<std::vector<uint8_t>> bytes;
        const char* hint;
    };
    const Case cases[] = {{"Display P3", cube, p3, "65535"},
                          {"Adobe RGB by EXIF (gamma)", cube, std::nullopt, "2"},
                          {"1024-entry table curves", cube, table_profile, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = c.bytes ? std::optional<std::span<const uint8_t>>(*c.bytes) : std::nullopt;
        const auto hint = c.hint ? std::optional<std::string_view>(c.hint) : std::nullopt;
        const auto from = conversion_profile(bytes, hint);
        ASSERT_TRUE(from.has_value());
        const Mismatch m = against_formula(c.pixels, *from, bytes, hint);
        EXPECT_LE(m.worst, 1);
        EXPECT_LT(static_cast<double>(m.differ), 1e-4 * static_cast<double>(m.samples)) << m.differ << " of " << m.samples;
    }
}

// The sRGB curve's parameters as the ICC's function 3 takes them: g, a, b, c, d.
const std::vector<double> kSrgbCurve = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};

double srgb_decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// The parametric functions 1 to 4, in which Display P3 and many compact sRGB profiles carry
// their curves, and the sizes and types that make them unusable.
TEST(ColourManagement, ParametricCurvesFollowTheirFunctions) {
    struct Case {
        uint16_t function;
        std::vector<double> params;
        double v, want;
    };
    const Case cases[] = {
        {1, {2.0, 2.0, -0.5}, 0.75, 1.0},       // (2 × 0.75 − 0.5)²
        {1, {2.0, 2.0, -0.5}, 0.2, 0.0},        // below −b/a
        {2, {2.0, 2.0, -0.5, 0.1}, 0.5, 0.35},  // (2 × 0.5 − 0.5)² + 0.1
        {2, {2.0, 2.0, -0.5, 0.1}, 0.2, 0.1},
        {3, kSrgbCurve, 0.5, srgb_decode(0.5)},
        {3, kSrgbCurve, 0.02, srgb_decode(0.02)},  // the straight foot
        {4, {2.0, 1.0, 0.0, 0.5, 0.5, 0.1, 0.05}, 0.8, 0.74},
        {4, {2.0, 1.0, 0.0, 0.5, 0.5, 0.1, 0.05}, 0.2, 0.15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "function " << c.function << " at " << c.v);
        const auto tag = para_with(c.function, c.params);
        const auto curve = read_curve_tag(tag, 0, static_cast<uint32_t>(tag.size()));
        ASSERT_TRUE(curve.has_value());
        EXPECT_EQ(curve->kind, ToneCurve::Kind::Parametric);
        EXPECT_NEAR(curve->decode(c.v), c.want, 1e-4);
        // One parameter short, the curve cannot be used.
        const auto cut = para_with(c.function, std::vector<double>(c.params.begin(), c.params.end() - 1));
        EXPECT_FALSE(read_curve_tag(cut, 0, static_cast<uint32_t>(cut.size())).has_value());
    }
    const auto unknown = para_with(5, {2.2, 1, 0, 1, 0, 0, 0, 0});
    EXPECT_FALSE(read_curve_tag(unknown, 0, static_cast<uint32_t>(unknown.size())).has_value());
    const auto flat = para_with(1, {2.2, 0.0, 0.5});  // no slope: −b/a is undefined
    EXPECT_FALSE(read_curve_tag(flat, 0, static_cast<uint32_t>(flat.size())).has_value());
}

// The sRGB profiles that photos carry, whatever their EXIF says (65535 included): HP's
// version 2 profile, lcms2's own in version 2 and 4, compact ones with few curve points or
// a parametric curve, and the ICC's version 4 profile, which has no colorants at all. None
// of them is converted, nor reduced to 8 bits.
TEST(ColourManagement, SrgbProfilesMetInPhotosConvertNothing) {
    std::vector<uint16_t> hp_curve(1024), compact_curve(26);
    for (std::size_t i = 0; i < hp_curve.size(); ++i)
        hp_curve[i] = static_cast<uint16_t>(std::lround(65535 * srgb_decode(i / 1023.0)));
    for (std::size_t i = 0; i < compact_curve.size(); ++i)
        compact_curve[i] = static_cast<uint16_t>(std::lround(65535 * srgb_decode(i / 25.0)));
    // HP's colorants as that profile rounds them.
    const std::array<std::array<double, 3>, 3> hp = {{
        {0.4361, 0.3851, 0.1431},
        {0.2225, 0.7169, 0.0606},
        {0.0139, 0.0971, 0.7141},
    }};
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
        {"HP sRGB IEC61966-2.1, version 2", profile(matrix_tags(hp, curv(hp_curve)))},
        {"lcms2 sRGB, version 2", lcms_srgb_bytes(2.1)},
        {"lcms2 sRGB, version 4", lcms_srgb_bytes(4.3)},
        {"compact, 26 curve points", profile(matrix_tags(kSrgbD50, curv(compact_curve)))},
        {"compact, parametric curve", profile(matrix_tags(kSrgbD50, para_with(3, kSrgbCurve)))},
        {"ICC version 4, tables only",
         profile({{"desc", std::vector<uint8_t>(12, 0)},
                  {"A2B0", std::vector<uint8_t>(64, 0)},
                  {"B2A0", std::vector<uint8_t>(64, 0)}})},
    };
    std::vector<uint8_t> px(4 * 4 * 2);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 29 + 3);
    const Picture deep = *Picture::from_buffer(4, 1, PixelLayout::Rgba16, px);
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(bytes.empty());
        for (const char* hint : {"65535", "2", "1"}) {
            EXPECT_FALSE(conversion_profile(bytes, std::string_view(hint)).has_value()) << hint;
            const Picture out = convert_to_srgb(deep, bytes, std::string_view(hint));
            EXPECT_EQ(out.layout, PixelLayout::Rgba16);
            EXPECT_EQ(out.data, deep.data);
        }
    }
}

// A phone's photo: EXIF 65535 with a Display P3 profile. The profile decides, so it is
// converted from P3 (as lcms2 converts it, to a code), not read as Adobe RGB nor left as is.
TEST(ColourManagement, DisplayP3With65535IsConvertedAsP3) {
    const auto p3 = p3_profile_bytes();
    const std::vector<uint8_t> px = {200, 100, 50, 30, 180, 90, 128, 128, 128, 250, 20, 20, 10, 10, 240, 255, 255, 255};
    const Picture out = convert_to_srgb(rgb8(px), p3, std::string_view("65535"));
    ASSERT_EQ(out.data.size(), px.size());

    cmsHPROFILE from = cmsOpenProfileFromMem(p3.data(), static_cast<cmsUInt32Number>(p3.size()));
    cmsHPROFILE to = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_RGB_8, to, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> want(px.size());
    cmsDoTransform(t, px.data(), want.data(), static_cast<cmsUInt32Number>(px.size() / 3));
    cmsDeleteTransform(t);
    cmsCloseProfile(from);
    cmsCloseProfile(to);
    for (std::size_t i = 0; i < px.size(); ++i) EXPECT_NEAR(out.data[i], want[i], 1) << "sample " << i;

    EXPECT_NE(out.data, px);
    EXPECT_NE(out.data, convert_to_srgb(rgb8(px), std::nullopt, std::string_view("65535")).data);
    // Grey and white stay: both spaces share the white point and the curve.
    EXPECT_EQ(std::vector<uint8_t>(out.data.begin() + 6, out.data.begin() + 9), (std::vector<uint8_t>{128, 128, 128}));
    EXPECT_EQ(std::vector<uint8_t>(out.data.end() - 3, out.data.end()), (std::vector<uint8_t>{255, 255, 255}));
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
    tags[4].data = para(3, 2.2);  // function 3 with one of its five parameters
    bad.push_back({"para type 3 cut short in gTRC", profile(tags)});
    tags = matrix_tags(kAdobeRgbD50, curv({0x0233}));
    tags[4].data = para_with(7, {2.2, 1, 0, 1, 0, 0, 0});
    bad.push_back({"para of an unknown function in gTRC", profile(tags)});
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

// sRGB colorants alone do not make a profile sRGB: its curves must be the sRGB curve too. A
// linear or plain-gamma curve behind sRGB primaries is converted, or the picture's shadows
// would come out far too dark or too light.
TEST(ColourManagement, SrgbNeedsItsColorantsAndItsCurve) {
    std::vector<uint8_t> px(2 * 4 * 2);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 17);
    const Picture deep = *Picture::from_buffer(2, 1, PixelLayout::Rgba16, px);
    auto near_srgb = kSrgbD50;
    near_srgb[0][0] += 0.009;
    auto past = kSrgbD50;
    past[0][0] += 0.011;
    const auto srgb_curve = para_with(3, kSrgbCurve);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool converted;
    };
    const Case cases[] = {
        {"sRGB colorants and curve", profile(matrix_tags(kSrgbD50, srgb_curve)), false},
        {"colorants just within the tolerance", profile(matrix_tags(near_srgb, srgb_curve)), false},
        {"colorants just past the tolerance", profile(matrix_tags(past, srgb_curve)), true},
        {"sRGB colorants, linear curve", profile(matrix_tags(kSrgbD50, curv({}))), true},
        {"sRGB colorants, gamma 2.2", profile(matrix_tags(kSrgbD50, curv({0x0233}))), true},
        {"sRGB colorants, gamma 2.4", profile(matrix_tags(kSrgbD50, para(0, 2.4))), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(conversion_profile(c.bytes, std::string_view("65535")).has_value(), c.converted);
        const Picture out = convert_to_srgb(deep, c.bytes, std::nullopt);
        if (c.converted) {
            // Converted, it comes back 8-bit RGB without alpha.
            EXPECT_EQ(out.layout, PixelLayout::Rgb8);
            EXPECT_EQ(out.data.size(), 2u * 3);
        } else {
            // Untouched, a 16-bit RGBA picture keeps its layout and every byte.
            EXPECT_EQ(out.layout, PixelLayout::Rgba16);
            EXPECT_EQ(out.data, deep.data);
        }
    }
    // The linear curve's mid grey is converted as linear light: far brighter in sRGB.
    const Picture grey = convert_to_srgb(rgb8({64, 64, 64}), profile(matrix_tags(kSrgbD50, curv({}))), std::nullopt);
    EXPECT_GT(grey.data[0], 130);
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
