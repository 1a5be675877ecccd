#include "umbra/colormanage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
        case Kind::Parametric: {
            // The ICC's parametric functions 1 to 4; a power of a negative base counts as 0.
            const auto& [g, a, b, c, d, e, f] = params;
            auto power = [g](double base) { return base > 0.0 ? std::pow(base, g) : 0.0; };
            switch (function) {
                case 1: return v >= -b / a ? power(a * v + b) : 0.0;
                case 2: return v >= -b / a ? power(a * v + b) + c : c;
                case 3: return v >= d ? power(a * v + b) : c * v;
                case 4: return v >= d ? power(a * v + b) + e : c * v + f;
                default: return std::pow(v, g);
            }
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
        // Functions 0 to 4 take 1, 3, 4, 5 and 7 parameters: g, a, b, c, d, e, f in order.
        static constexpr uint32_t kParameters[5] = {1, 3, 4, 5, 7};
        if (size < 10) return std::nullopt;
        const uint16_t function = be16(tag, 8);
        if (function > 4 || size < 12 + 4 * kParameters[function]) return std::nullopt;
        if (function == 0) {
            curve.kind = ToneCurve::Kind::Gamma;
            curve.gamma = s15f16(tag, 12);
            return curve;
        }
        curve.kind = ToneCurve::Kind::Parametric;
        curve.function = function;
        for (uint32_t k = 0; k < kParameters[function]; ++k) curve.params[k] = s15f16(tag, 12 + 4 * std::size_t{k});
        curve.gamma = curve.params[0];
        // A zero slope leaves the functions 1 and 2 undefined.
        if ((function == 1 || function == 2) && curve.params[1] == 0.0) return std::nullopt;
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

// The fast path works in fixed point: linear 1.0 is 2^24. A value's top bits pick a bucket
// of a small table, which gives the code of the bucket's start; as no bucket holds more than
// one threshold (the closest two, at the foot of the curve, lie 3.0e-4 apart, a bucket
// spans 2.4e-4), one comparison with the next threshold finishes the count. The result is the
// code of the exact encoding, but for values within about 1e-7 of a threshold, which the
// rounding of the fixed-point sums may put on its other side (one code off).
constexpr int kFixedBits = 24;
constexpr int32_t kFixedOne = int32_t{1} << kFixedBits;
constexpr int kBucketBits = 12;
constexpr int kBucketShift = kFixedBits - kBucketBits;

// Each bucket holds its start's code in the low 8 bits and, above them, where in the bucket
// the next code's threshold lies (the bucket's width when it lies beyond), so that a sample
// costs one lookup: code + (its place in the bucket at or past that threshold). At 4 bytes a
// bucket the table stays in the first-level cache beside the channel tables.
constexpr int32_t kBucketWidth = int32_t{1} << kBucketShift;
struct FixedEncoder {
    std::array<uint32_t, (1 << kBucketBits) + 1> bucket{};
};

const FixedEncoder& fixed_encoder() {
    static const FixedEncoder enc = [] {
        FixedEncoder e;
        const auto& t = encode_thresholds();
        std::array<int32_t, 257> threshold{};  // fixed point; the 257th is beyond every value
        for (int k = 0; k < 256; ++k)
            threshold[k] = static_cast<int32_t>(std::ceil(t[k] * static_cast<double>(kFixedOne)));
        threshold[0] = 0;
        threshold[256] = kFixedOne + 1;
        int code = 0;
        for (int b = 0; b <= (1 << kBucketBits); ++b) {
            const int32_t start = b << kBucketShift;
            while (code < 255 && threshold[code + 1] <= start) ++code;
            const int32_t within = std::min(threshold[code + 1] - start, kBucketWidth);
            e.bucket[b] = (static_cast<uint32_t>(within) << 8) | static_cast<uint32_t>(code);
        }
        return e;
    }();
    return enc;
}

// `v` already within 0..kFixedOne.
inline uint8_t encode_clamped(int32_t v, const FixedEncoder& e) {
    const uint32_t entry = e.bucket[static_cast<uint32_t>(v) >> kBucketShift];
    const uint32_t place = static_cast<uint32_t>(v) & static_cast<uint32_t>(kBucketWidth - 1);
    return static_cast<uint8_t>((entry & 0xFF) + (place >= (entry >> 8) ? 1 : 0));
}

uint8_t encode_fixed(int32_t v, const FixedEncoder& e) {
    return encode_clamped(v < 0 ? 0 : v > kFixedOne ? kFixedOne : v, e);
}

// What each code of each channel adds to the three linear sRGB sums, in fixed point: the
// curve's value times the column of (D50 XYZ to linear sRGB) × (profile matrix). Four
// lanes per entry keep the rows aligned; the fourth is unused.
struct ChannelTables {
    alignas(16) std::array<std::array<std::array<int32_t, 4>, 256>, 3> add{};
};

// The tables of a profile, or none when one of its sums could leave the fixed-point range
// (a profile of absurd colorants or curves, which the exact path then converts).
std::optional<ChannelTables> channel_tables(const IccProfile& profile) {
    const auto& m = profile.matrix;
    const auto& s = kXyzD50ToLinearSrgb;
    double t[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) t[r][c] = s[r][0] * m[0][c] + s[r][1] * m[1][c] + s[r][2] * m[2][c];
    ChannelTables tables;
    constexpr double kLimit = 32.0;  // each term stays within ±2^29, so no sum of three wraps
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) {
            const double lin = profile.curves[c].decode(std::min(v / 255.0, 1.0));
            for (int r = 0; r < 3; ++r) {
                const double term = t[r][c] * lin;
                if (!(std::fabs(term) < kLimit)) return std::nullopt;  // NaN too
                tables.add[c][v][r] = static_cast<int32_t>(std::lround(term * static_cast<double>(kFixedOne)));
            }
            tables.add[c][v][3] = 0;
        }
    return tables;
}

uint8_t encode_srgb_exact(double c) {
    if (!(c > 0.0)) return 0;  // NaN too
    const auto& t = encode_thresholds();
    return static_cast<uint8_t>(std::upper_bound(t.begin() + 1, t.end(), c) - (t.begin() + 1));
}

// The exact path: double-precision sums, encoded by counting thresholds.
void convert_rgb8_exact(std::span<uint8_t> px, const IccProfile& profile) {
    const auto& m = profile.matrix;
    const auto& s = kXyzD50ToLinearSrgb;
    std::array<std::array<double, 256>, 3> linear{};
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) linear[c][v] = profile.curves[c].decode(std::min(v / 255.0, 1.0));
    for (std::size_t i = 0; i + 3 <= px.size(); i += 3) {
        uint8_t* p = &px[i];
        const double lin[3] = {linear[0][p[0]], linear[1][p[1]], linear[2][p[2]]};
        double xyz[3];
        for (int r = 0; r < 3; ++r) xyz[r] = m[r][0] * lin[0] + m[r][1] * lin[1] + m[r][2] * lin[2];
        for (int r = 0; r < 3; ++r) p[r] = encode_srgb_exact(s[r][0] * xyz[0] + s[r][1] * xyz[1] + s[r][2] * xyz[2]);
    }
}

void convert_rgb8_in_place(std::span<uint8_t> px, const IccProfile& profile) {
    const auto tables = channel_tables(profile);
    if (!tables) return convert_rgb8_exact(px, profile);
    const FixedEncoder& e = fixed_encoder();
    const auto& add = tables->add;
    const std::size_t n = px.size() / 3;
    uint8_t* p = px.data();
#if defined(__SSE2__)
    // The three sums of a pixel in one register, clamped to 0..1 there.
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi32(kFixedOne);
    const auto sums = [&](uint8_t r, uint8_t g, uint8_t b) {
        __m128i s = _mm_add_epi32(_mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(add[0][r].data())),
                                                _mm_load_si128(reinterpret_cast<const __m128i*>(add[1][g].data()))),
                                  _mm_load_si128(reinterpret_cast<const __m128i*>(add[2][b].data())));
        s = _mm_and_si128(s, _mm_cmpgt_epi32(s, zero));
        const __m128i over = _mm_cmpgt_epi32(s, one);
        return _mm_or_si128(_mm_andnot_si128(over, s), _mm_and_si128(over, one));
    };
    const auto put = [&](uint8_t* to, __m128i s) {
        to[0] = encode_clamped(_mm_cvtsi128_si32(s), e);
        to[1] = encode_clamped(_mm_cvtsi128_si32(_mm_srli_si128(s, 4)), e);
        to[2] = encode_clamped(_mm_cvtsi128_si32(_mm_srli_si128(s, 8)), e);
    };
    // Four pixels a round, all read before any is written back, so that the stores of one
    // pixel never hold up the loads of the next.
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4, p += 12) {
        uint8_t in[12];
        std::memcpy(in, p, 12);
        const __m128i s0 = sums(in[0], in[1], in[2]), s1 = sums(in[3], in[4], in[5]);
        const __m128i s2 = sums(in[6], in[7], in[8]), s3 = sums(in[9], in[10], in[11]);
        put(p, s0);
        put(p + 3, s1);
        put(p + 6, s2);
        put(p + 9, s3);
    }
    for (; i < n; ++i, p += 3) put(p, sums(p[0], p[1], p[2]));
#else
    for (std::size_t i = 0; i < n; ++i, p += 3) {
        const int32_t* a = add[0][p[0]].data();
        const int32_t* b = add[1][p[1]].data();
        const int32_t* c = add[2][p[2]].data();
        const int32_t r = a[0] + b[0] + c[0], g = a[1] + b[1] + c[1], bl = a[2] + b[2] + c[2];
        p[0] = encode_fixed(r, e);
        p[1] = encode_fixed(g, e);
        p[2] = encode_fixed(bl, e);
    }
#endif
}

}  // namespace

Picture convert_pixels(const Picture& picture, const IccProfile& profile) {
    Picture out = to_rgb8(picture);
    const std::size_t n = std::size_t{out.width} * out.height;
    if (out.data.size() < n * 3) return out;
    convert_rgb8_in_place(std::span<uint8_t>(out.data.data(), n * 3), profile);
    return out;
}

bool is_srgb(const IccProfile& profile) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (!(std::fabs(profile.matrix[r][c] - kSrgbD50[r][c]) <= kMatchTolerance)) return false;
    // Each curve, taken through the sRGB encoding, must give back every code within one:
    // HP's 1024-entry table, lcms2's 4096-entry one, compact tables of a few dozen points
    // and the parametric form all do; a plain gamma of 2.2 misses by several codes in the
    // shadows, a linear curve by far more.
    for (const ToneCurve& curve : profile.curves)
        for (int v = 0; v < 256; ++v)
            if (std::abs(int{encode_srgb_exact(curve.decode(v / 255.0))} - v) > 1) return false;
    return true;
}

std::optional<IccProfile> conversion_profile(std::optional<std::span<const uint8_t>> profile,
                                             std::optional<std::string_view> exif_colour_space) {
    if (profile) {
        auto parsed = parse_icc_profile(*profile);
        if (!parsed || is_srgb(*parsed)) return std::nullopt;
        return parsed;
    }
    if (exif_colour_space && (*exif_colour_space == "2" || *exif_colour_space == "65535")) return adobe_rgb_profile();
    return std::nullopt;
}

Picture convert_to_srgb(Picture picture, std::optional<std::span<const uint8_t>> profile,
                        std::optional<std::string_view> exif_colour_space) {
    const auto from = conversion_profile(profile, exif_colour_space);
    if (!from) return picture;
    if (picture.layout != PixelLayout::Rgb8) return convert_pixels(picture, *from);
    // Already 8-bit RGB: the picture is ours, so it is converted where it lies.
    const std::size_t n = std::size_t{picture.width} * picture.height;
    if (picture.data.size() >= n * 3) convert_rgb8_in_place(std::span<uint8_t>(picture.data.data(), n * 3), *from);
    return picture;
}

}  // namespace umbra::colormanage
