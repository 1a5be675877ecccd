#include "umbra/colormanage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace umbra::colormanage {

namespace {

uint32_t be32(std::span<const uint8_t> d, std::size_t at) {
    return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}
uint16_t be16(std::span<const uint8_t> d, std::size_t at) {
    return static_cast<uint16_t>((d[at] << 8) | d[at + 1]);
}
double s15f16(std::span<const uint8_t> d, std::size_t at) {
    return static_cast<int32_t>(be32(d, at)) / 65536.0;
}
bool sig_is(std::span<const uint8_t> d, std::size_t at, const char* four) {
    return std::memcmp(d.data() + at, four, 4) == 0;
}
// The tag [offset, offset + size) lies within the data; computed wide so no sum wraps.
bool within(std::span<const uint8_t> d, uint32_t offset, uint32_t size) {
    return uint64_t{offset} + size <= d.size();
}

// 0..1 to the sRGB encoding, then to 0..255.
uint8_t encode_srgb(double c) {
    if (!(c > 0.0)) c = 0.0;  // NaN too
    if (c > 1.0) c = 1.0;
    const double e = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 0.4166666666666667) - 0.055;
    double s = std::round(e * 255.0);
    if (s < 0) s = 0;
    if (s > 255) s = 255;
    return static_cast<uint8_t>(s);
}

}  // namespace

double ToneCurve::decode(double v) const {
    switch (kind) {
        case Kind::Identity: return v;
        case Kind::Gamma: return std::pow(v, gamma);
        case Kind::Table: {
            const std::size_t n = table.size();
            if (n == 0) return v;
            const double p = v * static_cast<double>(n - 1);
            const std::size_t i = static_cast<std::size_t>(std::floor(p));
            const std::size_t j = std::min(i + 1, n - 1);
            const double a = table[i] / 65535.0, b = table[j] / 65535.0;
            return a + (b - a) * (p - static_cast<double>(i));
        }
    }
    return v;
}

std::optional<Xyz> read_xyz_tag(std::span<const uint8_t> data, uint32_t offset, uint32_t size) {
    if (!within(data, offset, size) || size < 20) return std::nullopt;
    auto tag = data.subspan(offset, size);
    if (!sig_is(tag, 0, "XYZ ")) return std::nullopt;
    return Xyz{s15f16(tag, 8), s15f16(tag, 12), s15f16(tag, 16)};
}

std::optional<ToneCurve> read_curve_tag(std::span<const uint8_t> data, uint32_t offset, uint32_t size) {
    if (!within(data, offset, size) || size < 4) return std::nullopt;
    auto tag = data.subspan(offset, size);
    ToneCurve curve;
    if (sig_is(tag, 0, "para")) {
        if (size < 10 || be16(tag, 8) != 0 || size < 16) return std::nullopt;
        curve.kind = ToneCurve::Kind::Gamma;
        curve.gamma = s15f16(tag, 12);
        return curve;
    }
    if (sig_is(tag, 0, "curv")) {
        if (size < 12) return std::nullopt;
        const uint32_t count = be32(tag, 8);
        if (count == 0) return curve;
        if (count == 1) {
            if (size < 14) return std::nullopt;
            curve.kind = ToneCurve::Kind::Gamma;
            curve.gamma = be16(tag, 12) / 256.0;
            return curve;
        }
        if ((size - 12) / 2 < count) return std::nullopt;
        curve.kind = ToneCurve::Kind::Table;
        curve.table.resize(count);
        for (uint32_t i = 0; i < count; ++i) curve.table[i] = be16(tag, 12 + 2 * std::size_t{i});
        return curve;
    }
    return std::nullopt;
}

std::optional<IccProfile> parse_icc_profile(std::span<const uint8_t> data) {
    if (data.size() < 132 || !sig_is(data, 36, "acsp") || !sig_is(data, 16, "RGB ")) return std::nullopt;
    const uint32_t count = be32(data, 128);
    if (count < 1 || count > 256) return std::nullopt;
    if (data.size() < 132 + 12 * std::size_t{count}) return std::nullopt;
    std::array<std::optional<Xyz>, 3> colorants;
    std::array<std::optional<ToneCurve>, 3> curves;
    static const char* const kXyzSigs[3] = {"rXYZ", "gXYZ", "bXYZ"};
    static const char* const kTrcSigs[3] = {"rTRC", "gTRC", "bTRC"};
    for (uint32_t i = 0; i < count; ++i) {
        const std::size_t at = 132 + 12 * std::size_t{i};
        const uint32_t offset = be32(data, at + 4), size = be32(data, at + 8);
        for (int c = 0; c < 3; ++c) {
            if (sig_is(data, at, kXyzSigs[c])) colorants[c] = read_xyz_tag(data, offset, size);
            if (sig_is(data, at, kTrcSigs[c])) curves[c] = read_curve_tag(data, offset, size);
        }
    }
    IccProfile profile;
    for (int c = 0; c < 3; ++c) {
        if (!colorants[c] || !curves[c]) return std::nullopt;
        profile.curves[c] = std::move(*curves[c]);
        profile.matrix[0][c] = colorants[c]->x;
        profile.matrix[1][c] = colorants[c]->y;
        profile.matrix[2][c] = colorants[c]->z;
    }
    return profile;
}

IccProfile adobe_rgb_profile() {
    IccProfile p;
    p.matrix = kAdobeRgbD50;
    for (auto& c : p.curves) {
        c.kind = ToneCurve::Kind::Gamma;
        c.gamma = kAdobeRgbGamma;
    }
    return p;
}

namespace {

// For each 8-bit code k, the smallest linear value that encode_srgb turns into k or more,
// found once by bisection on encode_srgb itself. As encode_srgb never decreases, counting
// the thresholds at or below a value gives exactly its code, without a power per sample.
const std::array<double, 256>& encode_thresholds() {
    static const std::array<double, 256> thresholds = [] {
        std::array<double, 256> t{};
        t[0] = 0.0;
        for (int k = 1; k < 256; ++k) {
            double lo = 0.0, hi = 1.0;  // encode_srgb(lo) < k <= encode_srgb(hi)
            for (int i = 0; i < 200 && std::nextafter(lo, 2.0) < hi; ++i) {
                const double mid = lo + (hi - lo) / 2;
                if (encode_srgb(mid) >= k) hi = mid;
                else lo = mid;
            }
            t[k] = hi;
        }
        return t;
    }();
    return thresholds;
}

uint8_t encode_srgb_fast(double c) {
    if (!(c > 0.0)) return 0;  // NaN too
    const auto& t = encode_thresholds();
    return static_cast<uint8_t>(std::upper_bound(t.begin() + 1, t.end(), c) - (t.begin() + 1));
}

}  // namespace

Picture convert_pixels(const Picture& picture, const IccProfile& profile) {
    Picture out = to_rgb8(picture);
    const std::size_t n = std::size_t{out.width} * out.height;
    if (out.data.size() < n * 3) return out;
    const auto& m = profile.matrix;
    const auto& s = kXyzD50ToLinearSrgb;
    // Samples are 8-bit: each curve is worked out once per code.
    std::array<std::array<double, 256>, 3> linear{};
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) linear[c][v] = profile.curves[c].decode(std::min(v / 255.0, 1.0));
    for (std::size_t i = 0; i < n; ++i) {
        uint8_t* px = &out.data[i * 3];
        const double lin[3] = {linear[0][px[0]], linear[1][px[1]], linear[2][px[2]]};
        double xyz[3];
        for (int r = 0; r < 3; ++r) xyz[r] = m[r][0] * lin[0] + m[r][1] * lin[1] + m[r][2] * lin[2];
        for (int r = 0; r < 3; ++r) px[r] = encode_srgb_fast(s[r][0] * xyz[0] + s[r][1] * xyz[1] + s[r][2] * xyz[2]);
    }
    return out;
}

std::optional<IccProfile> conversion_profile(std::optional<std::span<const uint8_t>> profile,
                                             std::optional<std::string_view> exif_colour_space) {
    if (profile) {
        const auto parsed = parse_icc_profile(*profile);
        if (!parsed) return std::nullopt;
        bool matches = true;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                if (!(std::fabs(parsed->matrix[r][c] - kSrgbD50[r][c]) <= kMatchTolerance)) matches = false;
        if (matches) return std::nullopt;
        return parsed;
    }
    if (exif_colour_space && (*exif_colour_space == "2" || *exif_colour_space == "65535")) return adobe_rgb_profile();
    return std::nullopt;
}

Picture convert_to_srgb(Picture picture, std::optional<std::span<const uint8_t>> profile,
                        std::optional<std::string_view> exif_colour_space) {
    const auto from = conversion_profile(profile, exif_colour_space);
    if (!from) return picture;
    return convert_pixels(picture, *from);
}

}  // namespace umbra::colormanage
