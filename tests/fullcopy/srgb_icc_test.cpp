// The sRGB profile embedded in every picture the program writes: its exact bytes where they
// are fixed, and that other colour software (lcms2) and our own reader take it for sRGB.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cstring>

#include "fullcopy/srgb_icc.h"
#include "umbra/colormanage.h"

namespace fullcopy_srgb_icc_test {

// Pins the profile down twice: the first test compares stored bytes, offsets and sizes field by
// field, and the second lets two separate readers interpret the same bytes. The two helpers read
// big-endian numbers, the order ICC files use, and check no bounds, so they rely on the size
// assertion that opens the first test.
uint32_t be32(const std::vector<uint8_t>& b, std::size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
uint16_t be16(const std::vector<uint8_t>& b, std::size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

TEST(SrgbProfile, LayoutAndFixedBytes) {
    const auto p = fullcopy::srgb_icc_profile();
    // Stops the test on a wrong size, since the fixed offsets below index without checks. The last
    // tag ends at 2488 + 22 = 2510, and two padding bytes make 2512.
    ASSERT_EQ(p.size(), 2512u);
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 4), (std::vector<uint8_t>{0x00, 0x00, 0x09, 0xD0}));
    EXPECT_EQ(std::string(p.begin() + 36, p.begin() + 44), "acspMSFT");
    EXPECT_EQ(std::string(p.begin() + 12, p.begin() + 24), "mntrRGB XYZ ");
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 8, p.begin() + 12), (std::vector<uint8_t>{2, 0x10, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 24, p.begin() + 36),
              (std::vector<uint8_t>{0x07, 0xEA, 0, 8, 0, 0x0D, 0, 0, 0, 0, 0, 0}));
    // The illuminant in 16.16 fixed point: 0xF6D6 / 65536 is 0.9642 and 0xD32D / 65536 is 0.8249,
    // the X and Z of the D50 white ICC profiles use.
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 68, p.begin() + 80),
              (std::vector<uint8_t>{0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D}));
    EXPECT_EQ(be32(p, 128), 9u);
    struct Row {
        const char* sig;
        uint32_t offset, size;
    };
    // The tag count at 128 takes 4 bytes and nine entries of 12 bytes end at 132 + 108 = 240,
    // where desc begins. The three curves share one block of 12 + 2 × 1024 = 2060 bytes.
    const Row table[] = {{"desc", 240, 106},  {"wtpt", 348, 20},   {"rXYZ", 368, 20},
                         {"gXYZ", 388, 20},   {"bXYZ", 408, 20},   {"rTRC", 428, 2060},
                         {"gTRC", 428, 2060}, {"bTRC", 428, 2060}, {"cprt", 2488, 22}};
    for (std::size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(table[i].sig);
        EXPECT_EQ(std::string(p.begin() + 132 + 12 * i, p.begin() + 136 + 12 * i), table[i].sig);
        EXPECT_EQ(be32(p, 136 + 12 * i), table[i].offset);
        EXPECT_EQ(be32(p, 140 + 12 * i), table[i].size);
    }
    // Description: its count includes the zero byte; two padding bytes follow the block.
    EXPECT_EQ(be32(p, 248), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[252])), "sRGB (Orrerium)");
    EXPECT_EQ(p[346], 0);
    EXPECT_EQ(p[347], 0);
    // The primaries as stored.
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 376, p.begin() + 388),
              (std::vector<uint8_t>{0, 0, 0x6F, 0xA2, 0, 0, 0x38, 0xF5, 0, 0, 0x03, 0x90}));
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 396, p.begin() + 408),
              (std::vector<uint8_t>{0, 0, 0x62, 0x99, 0, 0, 0xB7, 0x85, 0, 0, 0x18, 0xDA}));
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 416, p.begin() + 428),
              (std::vector<uint8_t>{0, 0, 0x24, 0xA0, 0, 0, 0x0F, 0x84, 0, 0, 0xB6, 0xCF}));
    // The tone curve and its telling entries: 0 to 41 linear, 42 on the power part.
    EXPECT_EQ(std::string(p.begin() + 428, p.begin() + 432), "curv");
    EXPECT_EQ(be32(p, 436), 1024u);
    // Entry j is the sRGB decoding of j / 1023, scaled to 65535. For 41, 0.0401 is below the
    // 0.04045 threshold, so 0.0401 / 12.92 × 65535 gives 203; for 42, 0.0411 is above it.
    const std::pair<int, uint16_t> entries[] = {{0, 0}, {1, 5}, {41, 203}, {42, 208}, {512, 14057}, {1023, 65535}};
    for (auto [j, v] : entries) EXPECT_EQ(be16(p, 440 + 2 * j), v) << j;
    // cprt: "text", 4 zero bytes, "Public Domain" and its zero byte, then two padding bytes.
    EXPECT_EQ(std::string(p.begin() + 2488, p.begin() + 2492), "text");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[2496])), "Public Domain");
    EXPECT_EQ(p[2510], 0);
    EXPECT_EQ(p[2511], 0);
    EXPECT_EQ(fullcopy::srgb_icc_profile(), p);
    // The numbers are signed 16.16, so -1.5 × 65536 = -98304 is stored as FFFE8000, while 40000 is
    // too large to fit and is held at 7FFFFFFF instead of wrapping.
    EXPECT_EQ(fullcopy::icc_xyz_tag(-1.5, 0.0, 40000.0),
              (std::vector<uint8_t>{'X', 'Y', 'Z', ' ', 0, 0, 0, 0, 0xFF, 0xFE, 0x80, 0x00, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}));
}

TEST(SrgbProfile, OtherColourSoftwareReadsItAsSrgb) {
    const auto p = fullcopy::srgb_icc_profile();
    cmsHPROFILE ours = cmsOpenProfileFromMem(p.data(), static_cast<cmsUInt32Number>(p.size()));
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(cmsGetColorSpace(ours), cmsSigRgbData);
    EXPECT_EQ(cmsGetDeviceClass(ours), cmsSigDisplayClass);
    EXPECT_NEAR(cmsGetProfileVersion(ours), 2.1, 1e-6);
    char desc[64] = {};
    cmsGetProfileInfoASCII(ours, cmsInfoDescription, "en", "US", desc, sizeof desc);
    EXPECT_STREQ(desc, "sRGB (Orrerium)");
    cmsHPROFILE reference = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(ours, TYPE_RGB_8, reference, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
    ASSERT_NE(t, nullptr);
    const uint8_t in[] = {0, 0, 0, 255, 255, 255, 10, 128, 240, 200, 100, 50, 0, 255, 0};
    uint8_t out[sizeof in];
    // The count is in pixels, not bytes: the 15 bytes are 5 RGB pixels.
    cmsDoTransform(t, in, out, 5);
    // One step either way is allowed for rounding to 8 bits.
    for (std::size_t i = 0; i < sizeof in; ++i) EXPECT_NEAR(out[i], in[i], 1) << i;
    cmsDeleteTransform(t);
    cmsCloseProfile(reference);
    cmsCloseProfile(ours);
    // Our own colour management takes it for sRGB and leaves pictures alone.
    const auto parsed = umbra::colormanage::parse_icc_profile(p);
    // Must stop here on failure, because the checks below dereference the result.
    ASSERT_TRUE(parsed.has_value());
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(parsed->matrix[r][c], umbra::colormanage::kSrgbD50[r][c], 0.01);
    EXPECT_TRUE(umbra::colormanage::is_srgb(*parsed));
}

}  // namespace
