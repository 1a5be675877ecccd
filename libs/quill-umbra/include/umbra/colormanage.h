// Bringing pictures to sRGB from the matrix/curve RGB colour profile embedded in a photo, or
// from the photo's EXIF note that it is Adobe RGB (1998). A profile that cannot be used, or a
// picture that needs nothing, is passed on untouched, without reducing its layout. Nothing
// here fails or keeps state; every function may run on any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "umbra/picture.h"

namespace umbra::colormanage {

struct ToneCurve {
    enum class Kind : uint8_t { Identity, Gamma, Table, Parametric };
    Kind kind = Kind::Identity;
    double gamma = 1.0;            // Gamma, and the exponent of Parametric
    std::vector<uint16_t> table;   // Table: two or more samples spread evenly over 0..1
    // Parametric: the ICC's function type 1 to 4 and its parameters g, a, b, c, d, e, f
    // (those a type does not take stay 0). Type 3 is how the sRGB and Display P3 curves
    // are written.
    uint16_t function = 0;
    std::array<double, 7> params{};

    // The linear value of an encoded one in 0..1.
    double decode(double v) const;
};

struct IccProfile {
    std::array<ToneCurve, 3> curves;  // red, green, blue
    // Columns are the red, green and blue colorants; rows X, Y, Z of the D50 connection space.
    std::array<std::array<double, 3>, 3> matrix{};
};

struct Xyz {
    double x = 0, y = 0, z = 0;
};

// sRGB primaries adapted to D50 (Bradford), rows X, Y, Z.
inline constexpr std::array<std::array<double, 3>, 3> kSrgbD50 = {{
    {0.4360707, 0.3850649, 0.1430804},
    {0.2225045, 0.7168786, 0.0606169},
    {0.0139322, 0.0971045, 0.7141733},
}};
// Adobe RGB (1998) primaries adapted to D50.
inline constexpr std::array<std::array<double, 3>, 3> kAdobeRgbD50 = {{
    {0.6097559, 0.2052401, 0.1492240},
    {0.3111242, 0.6256560, 0.0632197},
    {0.0194811, 0.0608902, 0.7448387},
}};
inline constexpr double kAdobeRgbGamma = 563.0 / 256.0;
// D50 XYZ to linear sRGB (the Bradford-adapted inverse of kSrgbD50).
inline constexpr std::array<std::array<double, 3>, 3> kXyzD50ToLinearSrgb = {{
    {3.1338561, -1.6168667, -0.4906146},
    {-0.9787684, 1.9161415, 0.0334540},
    {0.0719453, -0.2289914, 1.4052427},
}};
inline constexpr double kMatchTolerance = 0.01;

// The curves and colorants of an RGB matrix/curve profile, or none when it cannot be used.
std::optional<IccProfile> parse_icc_profile(std::span<const uint8_t> data);
// One XYZType triple at `offset` (the tag's first triple), or none.
std::optional<Xyz> read_xyz_tag(std::span<const uint8_t> data, uint32_t offset, uint32_t size);
// A curv or pure-power para tag, or none when it is unusable.
std::optional<ToneCurve> read_curve_tag(std::span<const uint8_t> data, uint32_t offset, uint32_t size);

// Adobe RGB (1998) as a profile: its colorants and three Gamma 563/256 curves.
IccProfile adobe_rgb_profile();

// Whether a profile is sRGB as far as a picture's colours go: its colorants each within
// kMatchTolerance of sRGB's, and every code of each curve, read and encoded again as sRGB,
// back within one code of itself.
bool is_srgb(const IccProfile& profile);

// The profile a picture with this embedded profile or EXIF note would be converted from, or
// none when convert_to_srgb passes it on untouched (an unusable profile, an sRGB one, no
// Adobe RGB note).
std::optional<IccProfile> conversion_profile(std::optional<std::span<const uint8_t>> profile,
                                             std::optional<std::string_view> exif_colour_space);

// The picture in sRGB. `profile`: the embedded profile's bytes, if the decoder found any.
// `exif_colour_space`: the EXIF ColorSpace value as decimal text ("1", "2", "65535"), if any.
Picture convert_to_srgb(Picture picture, std::optional<std::span<const uint8_t>> profile,
                        std::optional<std::string_view> exif_colour_space);

// The ICC profile embedded in JPEG data: the APP2 "ICC_PROFILE" segments before the first
// scan, joined in their sequence order. None when the data is not a JPEG, holds no profile,
// or its segments disagree on their count or leave one out.
std::optional<std::vector<uint8_t>> read_jpeg_icc_bytes(std::span<const uint8_t> bytes);
// The same for a file, reading only its headers; none when it cannot be opened or read.
std::optional<std::vector<uint8_t>> read_jpeg_icc(const std::string& path);

// Every pixel through the profile's curves and matrix into sRGB; always 8-bit RGB. Each
// code comes out as the exact double-precision conversion gives it, or one off where that
// lands within about 1e-7 of the boundary between two codes.
Picture convert_pixels(const Picture& picture, const IccProfile& profile);

}  // namespace umbra::colormanage
