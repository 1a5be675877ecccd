// Colour profiles as other programs write them, made with lcms2 at test time.
#pragma once

#include <lcms2.h>

#include <cstdint>
#include <vector>

namespace testing_support {

// The profile's bytes (empty when lcms2 could not write it); closes the handle.
inline std::vector<uint8_t> saved_profile(cmsHPROFILE h) {
    cmsUInt32Number size = 0;
    std::vector<uint8_t> out;
    if (h && cmsSaveProfileToMem(h, nullptr, &size)) {
        out.resize(size);
        if (!cmsSaveProfileToMem(h, out.data(), &size)) out.clear();
    }
    if (h) cmsCloseProfile(h);
    return out;
}

// Display P3 as phones write it: DCI-P3 primaries, D65, the sRGB curve as parametric type 3.
inline std::vector<uint8_t> display_p3_profile() {
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
    const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, p);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return saved_profile(h);
}

}  // namespace testing_support
