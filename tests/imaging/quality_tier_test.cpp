// The camera quality tier: phones by model number or pixel count, system cameras high,
// compacts low, and the order in which the checks run.
#include <gtest/gtest.h>

#include "imaging/quality_tier.h"

namespace imaging_quality_tier_test {

using imaging::QualityTier;

// Rows for one make and model that differ only in megapixels or the raw flag show which check
// decides. A bare "iPhone" turns at 12 megapixels: 11.9 is Low, 12.0 is Medium. "iPhone 8" stays
// Low at 12.2, so its model number settles it before the pixel count is asked. Raw lifts
// "DSC-RX100M7" from Low to High but leaves "iPhone 14 Pro" at Medium.
TEST(CameraQualityTier, CamerasSortIntoTheirTiers) {
    struct Case {
        const char* make;
        const char* model;
        bool raw;
        // Empty means the pixel count is not known, which is not the same as a small one:
        // "SM-G991B" is Medium without a count and Low at 10.0.
        std::optional<double> mp;
        QualityTier want;
    };
    const Case cases[] = {
        {"Apple", "iPhone 11", false, {}, QualityTier::Low},
        {"Apple", "iPhone 15 Pro", false, {}, QualityTier::Medium},
        {"Apple", "iPhone XR", false, {}, QualityTier::Medium},
        {"Apple", "iPhone XR", false, 8.0, QualityTier::Low},
        {"Apple", "iPhone 14 Pro", true, {}, QualityTier::Medium},  // the phone checks come first
        {"Google", "Pixel 3a", false, {}, QualityTier::Low},
        {"Google", "Pixel 8", false, {}, QualityTier::Medium},
        {"samsung", "SM-G991B", false, 12.2, QualityTier::Medium},
        {"samsung", "SM-G991B", false, 10.0, QualityTier::Low},
        {"samsung", "SM-G991B", false, 12.0, QualityTier::Medium},
        {"samsung", "SM-G991B", false, {}, QualityTier::Medium},
        {"Xiaomi", "22081212UG", false, 50.0, QualityTier::Medium},
        {"NIKON CORPORATION", "NIKON Z 6_2", false, {}, QualityTier::High},
        {"NIKON CORPORATION", "COOLPIX P1000", false, {}, QualityTier::Low},
        {"NIKON CORPORATION", "E5700", false, {}, QualityTier::Unknown},
        {"Canon", "Canon PowerShot G7 X Mark II", false, {}, QualityTier::Low},
        {"Canon", "Canon EOS R5", false, {}, QualityTier::High},
        {"SONY", "ILCE-7M3", false, {}, QualityTier::High},
        {"SONY", "DSC-RX100M7", false, {}, QualityTier::Low},
        {"SONY", "DSC-RX100M7", true, {}, QualityTier::High},
        {"LEICA CAMERA AG", "Q2", false, {}, QualityTier::High},
        {"Digital Camera", "", false, {}, QualityTier::Low},
        {"", "", false, {}, QualityTier::Unknown},
        {"", "", true, {}, QualityTier::High},
        {"Apple", "iPhone 13 Pro Max", false, {}, QualityTier::Medium},
        {"Apple", "iPhone 8", false, 12.2, QualityTier::Low},
        {"Apple", "iPhone SE (2nd generation)", false, {}, QualityTier::Low},
        {"Apple", "iPhone", false, 11.9, QualityTier::Low},
        {"Apple", "iPhone", false, 12.0, QualityTier::Medium},
        {"Apple", "iPhone", false, {}, QualityTier::Medium},
        {"Google", "Pixel 3a XL", false, {}, QualityTier::Low},
        {"Google", "Pixel 7", false, {}, QualityTier::Medium},
        {"samsung", "SM-G991B", false, 8.0, QualityTier::Low},
        {"Sony", "Xperia 1 IV", false, {}, QualityTier::Medium},
        {"Xiaomi", "M2101K6G", false, {}, QualityTier::Medium},
        {"NIKON CORPORATION", "NIKON D850", false, {}, QualityTier::High},
        {"FUJIFILM", "X-T4", false, {}, QualityTier::High},
        {"FUJIFILM", "FinePix S1", false, {}, QualityTier::Low},
        {"Panasonic", "DMC-GH4", false, {}, QualityTier::High},
        {"Panasonic", "DMC-TZ70", false, {}, QualityTier::Low},
        {"OM Digital Solutions", "OM-1 E-M1X", false, {}, QualityTier::High},
        {"OLYMPUS IMAGING CORP.", "TG-6", false, {}, QualityTier::Low},
        {"PENTAX", "K-3 Mark III", false, {}, QualityTier::High},
        {"Canon", "Canon PowerShot G7 X", false, {}, QualityTier::Low},
        {"EASTMAN KODAK COMPANY", "KODAK EASYSHARE", false, {}, QualityTier::Low},
        {"Digital Camera Co", "", false, {}, QualityTier::Unknown},
        {"Hasselblad", "X2D", true, {}, QualityTier::High},
    };
    // The optional is passed as a flag and a number. The 0 standing in for an empty one must be
    // ignored when the flag is false; taken as a real count it would fall under 12 and turn the
    // "SM-G991B" row without megapixels Low.
    for (const auto& c : cases)
        EXPECT_EQ(imaging::camera_quality_tier(c.make, c.model, c.raw, c.mp.has_value(), c.mp.value_or(0)), c.want)
            << c.make << " / " << c.model << " raw " << c.raw;
}

TEST(CameraQualityTier, FirstNumberAndRawSide) {
    // Reading stops at the first character after the digits, so the space ends 13.
    EXPECT_EQ(imaging::first_number("IPHONE 13 PRO MAX"), 13u);
    // A letter straight after the digit ends the number as well: "3A" gives 3.
    EXPECT_EQ(imaging::first_number("PIXEL 3A XL"), 3u);
    // The digits may sit anywhere, even behind a bracket and inside a word: "(2ND" gives 2.
    EXPECT_EQ(imaging::first_number("IPHONE SE (2ND GENERATION)"), 2u);
    EXPECT_EQ(imaging::first_number("no digits"), std::nullopt);
    EXPECT_EQ(imaging::first_number("X99999999999"), std::nullopt);  // does not fit 32 bits
    // This is 2^32 − 1, the largest value 32 bits hold, so the overflow check must still let it
    // through.
    EXPECT_EQ(imaging::first_number("4294967295"), 4294967295u);
    // One more than that would wrap to 0 in 32 bits; the answer must be no number, not 0.
    EXPECT_EQ(imaging::first_number("A4294967296"), std::nullopt);

    // Either sign is enough: here the extension with the flag down, next the flag with a .jpg
    // name.
    EXPECT_TRUE(imaging::is_raw_side({"IMG_1.CR2", false}));
    EXPECT_TRUE(imaging::is_raw_side({"IMG_1.jpg", true}));
    EXPECT_FALSE(imaging::is_raw_side({"IMG_1.jpg", false}));
    // A name that is nothing but a dot and letters has no extension, as std::filesystem also reads
    // it, so it does not count as raw.
    EXPECT_FALSE(imaging::is_raw_side({".nef", false}));
}

}  // namespace
