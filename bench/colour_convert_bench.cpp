// Colour conversion of one 12-megapixel picture (4000 × 3000, 8-bit RGB) to sRGB, for a
// Display P3 profile (parametric curves) and for Adobe RGB (EXIF ColorSpace 2, gamma curves),
// against two references measured in the same run:
//   previous    the conversion as it was before: a copy of the picture, then per pixel two
//               double-precision matrices and a binary search of the 255 code boundaries
//               for each sample (kept here, and only here, to measure against)
//   lcms2       lcms2's own 8-bit transform between the same profiles (its default,
//               optimised one)
// It prints milliseconds per picture for each, the speed-ups over both, and how many samples
// differ from the previous conversion's and by how much at most. Times are the processor
// time of the one thread that does all the work (so that other work on a busy machine
// changes them little), medians of three rounds with the sides taking turns.
#include <benchmark/benchmark.h>
#include <lcms2.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bench_common.h"
#include "camera_jpegs.h"
#include "umbra/colormanage.h"

namespace {

using namespace umbra::colormanage;

constexpr uint32_t kWidth = 4000, kHeight = 3000;

// ---- the previous conversion, as it was
uint8_t previous_encode_formula(double c) {
    if (!(c > 0.0)) c = 0.0;
    if (c > 1.0) c = 1.0;
    const double e = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 0.4166666666666667) - 0.055;
    return static_cast<uint8_t>(std::clamp(std::round(e * 255.0), 0.0, 255.0));
}

const std::array<double, 256>& previous_thresholds() {
    static const std::array<double, 256> thresholds = [] {
        std::array<double, 256> t{};
        for (int k = 1; k < 256; ++k) {
            double lo = 0.0, hi = 1.0;
            for (int i = 0; i < 200 && std::nextafter(lo, 2.0) < hi; ++i) {
                const double mid = lo + (hi - lo) / 2;
                if (previous_encode_formula(mid) >= k) hi = mid;
                else lo = mid;
            }
            t[k] = hi;
        }
        return t;
    }();
    return thresholds;
}

uint8_t previous_encode(double c) {
    if (!(c > 0.0)) return 0;
    const auto& t = previous_thresholds();
    return static_cast<uint8_t>(std::upper_bound(t.begin() + 1, t.end(), c) - (t.begin() + 1));
}

umbra::Picture previous_convert(const umbra::Picture& picture, const IccProfile& profile) {
    umbra::Picture out = umbra::to_rgb8(picture);
    const std::size_t n = std::size_t{out.width} * out.height;
    const auto& m = profile.matrix;
    const auto& s = kXyzD50ToLinearSrgb;
    std::array<std::array<double, 256>, 3> linear{};
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) linear[c][v] = profile.curves[c].decode(std::min(v / 255.0, 1.0));
    for (std::size_t i = 0; i < n; ++i) {
        uint8_t* px = &out.data[i * 3];
        const double lin[3] = {linear[0][px[0]], linear[1][px[1]], linear[2][px[2]]};
        double xyz[3];
        for (int r = 0; r < 3; ++r) xyz[r] = m[r][0] * lin[0] + m[r][1] * lin[1] + m[r][2] * lin[2];
        for (int r = 0; r < 3; ++r) px[r] = previous_encode(s[r][0] * xyz[0] + s[r][1] * xyz[1] + s[r][2] * xyz[2]);
    }
    return out;
}

// ---- the run
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> profile;  // embedded, or none for the EXIF note
    const char* exif;
};

cmsHPROFILE lcms_source(const Case& c) {
    if (c.profile) return cmsOpenProfileFromMem(c.profile->data(), static_cast<cmsUInt32Number>(c.profile->size()));
    // Adobe RGB (1998) as the conversion reads the EXIF note: its D50 colorants and gamma 563/256.
    const auto& m = kAdobeRgbD50;
    cmsCIEXYZ d50 = {0.9642, 1.0, 0.8249};
    cmsCIExyY white;
    cmsXYZ2xyY(&white, &d50);
    cmsCIExyYTRIPLE prim;
    cmsCIExyY* p[3] = {&prim.Red, &prim.Green, &prim.Blue};
    for (int c = 0; c < 3; ++c) {
        cmsCIEXYZ xyz = {m[0][c], m[1][c], m[2][c]};
        cmsXYZ2xyY(p[c], &xyz);
    }
    cmsToneCurve* g = cmsBuildGamma(nullptr, kAdobeRgbGamma);
    cmsToneCurve* curves[3] = {g, g, g};
    cmsHPROFILE h = cmsCreateRGBProfile(&white, &prim, curves);
    cmsFreeToneCurve(g);
    return h;
}

void BM_ColourConversion12MP(benchmark::State& state) {
    const std::vector<uint8_t> pixels = bench_photos::photo_pixels(2, kWidth, kHeight);
    const umbra::Picture picture = *umbra::Picture::from_buffer(kWidth, kHeight, umbra::PixelLayout::Rgb8, pixels);
    const Case cases[] = {{"Display P3 profile", bench_photos::display_p3_profile(), "65535"},
                          {"Adobe RGB (EXIF)", std::nullopt, "2"}};
    for (auto _ : state) {
        for (const Case& c : cases) {
            const auto bytes = c.profile ? std::optional<std::span<const uint8_t>>(*c.profile) : std::nullopt;
            const auto from = conversion_profile(bytes, std::string_view(c.exif));
            if (!from) {
                state.SkipWithError("the picture would not be converted");
                return;
            }
            cmsHPROFILE src = lcms_source(c);
            cmsHPROFILE srgb = cmsCreate_sRGBProfile();
            cmsHTRANSFORM lcms = cmsCreateTransform(src, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
            std::vector<double> previous, ours, theirs;
            umbra::Picture old_out, new_out;
            std::vector<uint8_t> lcms_out(pixels.size());
            for (int round = 0; round < 3; ++round) {
                double t = thread_seconds();
                old_out = previous_convert(picture, *from);
                previous.push_back(thread_seconds() - t);
                umbra::Picture taken = picture;  // the callers hand their decoded picture over
                t = thread_seconds();
                new_out = convert_to_srgb(std::move(taken), bytes, std::string_view(c.exif));
                ours.push_back(thread_seconds() - t);
                t = thread_seconds();
                cmsDoTransform(lcms, pixels.data(), lcms_out.data(), kWidth * kHeight);
                theirs.push_back(thread_seconds() - t);
            }
            cmsDeleteTransform(lcms);
            cmsCloseProfile(src);
            cmsCloseProfile(srgb);
            std::size_t differ = 0, differ_lcms = 0;
            int worst = 0, worst_lcms = 0;
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const int d = std::abs(int{new_out.data[i]} - int{old_out.data[i]});
                const int dl = std::abs(int{lcms_out[i]} - int{old_out.data[i]});
                differ += d != 0;
                worst = std::max(worst, d);
                differ_lcms += dl != 0;
                worst_lcms = std::max(worst_lcms, dl);
            }
            const double p = median(previous), o = median(ours), l = median(theirs);
            std::printf("colour conversion, %s, 12 MP: now %.1f ms, previous %.1f ms, lcms2 %.1f ms; "
                        "speed-up %.1fx over previous, %.2fx over lcms2; samples unlike previous %zu of %zu "
                        "(at most %d code), lcms2's %zu (at most %d)\n",
                        c.name, o * 1e3, p * 1e3, l * 1e3, p / o, l / o, differ, pixels.size(), worst, differ_lcms,
                        worst_lcms);
            const std::string key = c.profile ? "p3" : "adobe";
            state.counters[key + "_speedup"] = p / o;
            state.counters[key + "_vs_lcms2"] = l / o;
            state.counters[key + "_max_code_diff"] = worst;
        }
    }
}
BENCHMARK(BM_ColourConversion12MP)->Name("ColourConversion12MP")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
