// Camera-like JPEGs made for benchmarks: 4000 × 3000 pictures of smooth light, colour and
// sensor noise, different for every file, saved at quality 92 with the EXIF a camera or phone
// writes. The colour notes of the user's mix (`ColourMix::User`) cycle in thirds, as a
// user's photos come, one in three needing a conversion to sRGB:
//   i % 3 == 0  ColorSpace 1 (sRGB), no profile: a camera in its usual mode
//   i % 3 == 1  ColorSpace 65535 with an embedded sRGB IEC61966-2.1 profile (version 2, curves
//               as tables), as many cameras and editors write it
//   i % 3 == 2  ColorSpace 65535 with an embedded Display P3 profile (version 4, parametric
//               curves), as a phone writes it
// The camera-like mix (`ColourMix::Camera`) cycles in fifths, four of them needing a conversion:
//   i % 5 == 0  ColorSpace 1 (sRGB), no profile
//   i % 5 == 1  ColorSpace 65535 and no profile: a camera set to Adobe RGB that embeds none
//   i % 5 == 2  ColorSpace 65535 with an embedded Adobe RGB (1998) profile
//   i % 5 == 3  ColorSpace 65535 with an embedded Display P3 profile
//   i % 5 == 4  ColorSpace 65535 with a calibrated display's profile (its own primaries, a
//               gamma of 2.2), as an editor exporting in the monitor's space writes it
// The profiles are made with lcms2 when first asked for.
#pragma once

#include <lcms2.h>
#include <vips/vips.h>

#include <exiv2/exiv2.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench_photos {

enum class ColourNote { Srgb, SrgbProfile, DisplayP3Profile, AdobeRgbNoProfile, AdobeRgbProfile, DisplayProfile };
enum class ColourMix { User, Camera };

inline ColourNote colour_note_of(std::size_t i, ColourMix mix = ColourMix::User) {
    if (mix == ColourMix::Camera) switch (i % 5) {
            case 0: return ColourNote::Srgb;
            case 1: return ColourNote::AdobeRgbNoProfile;
            case 2: return ColourNote::AdobeRgbProfile;
            case 3: return ColourNote::DisplayP3Profile;
            default: return ColourNote::DisplayProfile;
        }
    switch (i % 3) {
        case 0: return ColourNote::Srgb;
        case 1: return ColourNote::SrgbProfile;
        default: return ColourNote::DisplayP3Profile;
    }
}

// "user" or "camera-like", for the figures' labels.
inline const char* mix_label(ColourMix mix) { return mix == ColourMix::Camera ? "camera-like" : "user"; }

// Noise of about 104 / kNoiseDivisor codes (standard deviation) on each channel.
inline constexpr int kNoiseDivisor = 40;

namespace detail {

inline std::vector<uint8_t> saved(cmsHPROFILE h) {
    cmsUInt32Number size = 0;
    std::vector<uint8_t> out;
    if (h && cmsSaveProfileToMem(h, nullptr, &size) && size > 0) {
        out.resize(size);
        if (!cmsSaveProfileToMem(h, out.data(), &size)) out.clear();
    }
    if (h) cmsCloseProfile(h);
    return out;
}

inline void describe(cmsHPROFILE h, const char* text) {
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", text);
    cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
}

// The sRGB tone curve as the ICC's parametric type 3 (lcms2 counts it as type 4).
inline cmsToneCurve* srgb_curve() {
    const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    return cmsBuildParametricToneCurve(nullptr, 4, p);
}

}  // namespace detail

// sRGB IEC61966-2.1 written as a version 2 profile: the curves become 'curv' tables.
inline const std::vector<uint8_t>& srgb_v2_profile() {
    static const std::vector<uint8_t> bytes = [] {
        cmsHPROFILE h = cmsCreate_sRGBProfile();
        if (!h) return std::vector<uint8_t>{};
        detail::describe(h, "sRGB IEC61966-2.1");
        cmsSetProfileVersion(h, 2.1);
        return detail::saved(h);
    }();
    return bytes;
}

// Display P3: DCI-P3 primaries, the D65 white and the sRGB curve, as a version 4 profile.
inline const std::vector<uint8_t>& display_p3_profile() {
    static const std::vector<uint8_t> bytes = [] {
        const cmsCIExyY white = {0.3127, 0.3290, 1.0};
        const cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
        cmsToneCurve* curve = detail::srgb_curve();
        cmsToneCurve* curves[3] = {curve, curve, curve};
        cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
        cmsFreeToneCurve(curve);
        if (!h) return std::vector<uint8_t>{};
        detail::describe(h, "Display P3");
        return detail::saved(h);
    }();
    return bytes;
}

// An RGB profile of these primaries, the D65 white and one gamma for the three curves.
inline std::vector<uint8_t> gamma_profile(const cmsCIExyYTRIPLE& primaries, double gamma, const char* text) {
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    if (!h) return {};
    detail::describe(h, text);
    return detail::saved(h);
}

// Adobe RGB (1998): its primaries, the D65 white and a gamma of 563/256.
inline const std::vector<uint8_t>& adobe_rgb_profile() {
    static const std::vector<uint8_t> bytes =
        gamma_profile({{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}}, 563.0 / 256.0, "Adobe RGB (1998)");
    return bytes;
}

// A calibrated monitor's profile: primaries a little off sRGB's, a gamma of 2.2.
inline const std::vector<uint8_t>& display_profile() {
    static const std::vector<uint8_t> bytes =
        gamma_profile({{0.655, 0.335, 1.0}, {0.300, 0.620, 1.0}, {0.150, 0.065, 1.0}}, 2.2, "DELL U2720Q calibrated");
    return bytes;
}

// The profile a note embeds; none for the notes without one.
inline const std::vector<uint8_t>* embedded_profile(ColourNote note) {
    switch (note) {
        case ColourNote::SrgbProfile: return &srgb_v2_profile();
        case ColourNote::DisplayP3Profile: return &display_p3_profile();
        case ColourNote::AdobeRgbProfile: return &adobe_rgb_profile();
        case ColourNote::DisplayProfile: return &display_profile();
        case ColourNote::Srgb:
        case ColourNote::AdobeRgbNoProfile: break;
    }
    return nullptr;
}

// The pixels of picture i: light falling off from the centre, a colour wash and a pattern
// that differ per file, and sensor noise, so that a JPEG of quality 92 weighs about what a
// camera's does.
inline std::vector<uint8_t> photo_pixels(std::size_t i, int w, int h, int noise_divisor = kNoiseDivisor) {
    std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * 3);
    const double fx = 23.0 + static_cast<double>(i % 97), fy = 19.0 + static_cast<double>(i % 89);
    // Everything but the noise is a sum or product of a term of the column and one of the row.
    std::vector<int> wave_x(w), wave_y(h), light_x(w), light_y(h);
    for (int x = 0; x < w; ++x) {
        wave_x[x] = static_cast<int>(std::lround(64 * std::sin(x / fx)));
        light_x[x] = static_cast<int>(std::lround(128 * (1.0 - 0.45 * std::abs(x - w / 2) / (w / 2.0))));
    }
    for (int y = 0; y < h; ++y) {
        wave_y[y] = static_cast<int>(std::lround(64 * std::cos(y / fy)));
        light_y[y] = static_cast<int>(std::lround(128 * (1.0 - 0.45 * std::abs(y - h / 2) / (h / 2.0))));
    }
    uint64_t seed = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(i) * 0xD1B54A32D192ED03ull);
    auto clamp8 = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    const int shift = static_cast<int>(i % 60);
    for (int y = 0; y < h; ++y) {
        uint8_t* o = px.data() + static_cast<std::size_t>(y) * w * 3;
        for (int x = 0; x < w; ++x, o += 3) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            // Three triangular samples from pairs of bytes of one draw.
            auto noise = [&](int k) {
                return (static_cast<int>((seed >> (16 * k)) & 0xFF) + static_cast<int>((seed >> (16 * k + 8)) & 0xFF) - 255) /
                       noise_divisor;
            };
            const int light = light_x[x] + light_y[y];  // 0.55 to 1 of 256
            o[0] = clamp8(((150 + wave_x[x]) * light >> 8) + shift + noise(0));
            o[1] = clamp8(((140 + wave_y[y]) * light >> 8) + noise(1));
            o[2] = clamp8(((120 + (wave_x[x] * wave_y[y] >> 6)) * light >> 8) - shift + noise(2));
        }
    }
    return px;
}

// The camera a photo says it came from and the size it makes.
struct Camera {
    const char* make = "Canon";
    const char* model = "Canon EOS 90D";
    int width = 4000, height = 3000;
};

// Writes picture i at p as a camera would, 4000 × 3000 at quality 92 (see the top of the
// file for its colour note in `mix`), with a capture date when `taken` is given. False on a
// failure.
inline bool write_photo(const std::filesystem::path& p, std::size_t i, const std::string& taken = {},
                        ColourMix mix = ColourMix::User, const Camera& camera = {}) {
    const int w = camera.width, h = camera.height;
    std::vector<uint8_t> px = photo_pixels(i, w, h);
    VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    if (!img) return false;
    img->Type = VIPS_INTERPRETATION_sRGB;
    const ColourNote note = colour_note_of(i, mix);
    if (const auto* profile = embedded_profile(note)) {
        if (profile->empty()) {
            g_object_unref(img);
            return false;
        }
        vips_image_set_blob_copy(img, VIPS_META_ICC_NAME, profile->data(), profile->size());
    }
    const int rc = vips_jpegsave(img, p.c_str(), "Q", 92, nullptr);
    g_object_unref(img);
    if (rc != 0) return false;
    try {
        auto image = Exiv2::ImageFactory::open(p.string());
        image->readMetadata();
        Exiv2::ExifData exif = image->exifData();
        if (!taken.empty()) exif["Exif.Photo.DateTimeOriginal"] = taken;
        exif["Exif.Image.Make"] = camera.make;
        exif["Exif.Image.Model"] = camera.model;
        exif["Exif.Image.Orientation"] = uint16_t{1};
        exif["Exif.Photo.PixelXDimension"] = static_cast<uint32_t>(w);
        exif["Exif.Photo.PixelYDimension"] = static_cast<uint32_t>(h);
        exif["Exif.Photo.ColorSpace"] = uint16_t{note == ColourNote::Srgb ? uint16_t{1} : uint16_t{65535}};
        image->setExifData(exif);
        image->writeMetadata();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace bench_photos
