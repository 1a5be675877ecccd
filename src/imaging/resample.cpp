#include "imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/vips_image.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORRERIUM_RESAMPLE_AVX2 1
#endif

namespace imaging {

namespace {

uint32_t rounded_side(double v) {
    // Half away from zero; sides are positive, so that is floor(v + 0.5).
    const double r = std::floor(v + 0.5);
    if (!(r >= 1.0)) return 1;
    if (r >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(r);
}

// One side of an area-averaging reduction from n samples to m (m <= n). Measured so that
// source sample i spans [i·m, (i+1)·m) and new sample j spans [j·n, (j+1)·n), every overlap is
// a whole number: a new sample's weights are the lengths of its overlaps and add up to n.
struct AreaSpans {
    std::vector<uint32_t> first;   // per new sample, its first source sample
    std::vector<uint32_t> count;   // per new sample, how many source samples it covers
    std::vector<uint32_t> offset;  // per new sample, where its weights start in `weights`
    std::vector<uint32_t> weights;
};

AreaSpans area_spans(uint32_t n, uint32_t m) {
    AreaSpans s;
    s.first.reserve(m);
    s.count.reserve(m);
    s.offset.reserve(m);
    for (uint32_t j = 0; j < m; ++j) {
        const uint64_t start = uint64_t{j} * n, end = start + n;
        const auto first = static_cast<uint32_t>(start / m), last = static_cast<uint32_t>((end - 1) / m);
        s.first.push_back(first);
        s.count.push_back(last - first + 1);
        s.offset.push_back(static_cast<uint32_t>(s.weights.size()));
        for (uint64_t i = first; i <= last; ++i)
            s.weights.push_back(static_cast<uint32_t>(std::min(end, (i + 1) * m) - std::max(start, i * m)));
    }
    return s;
}

// sums[i] += weight · src[i] for i < n, in whole blocks of 16 that the compiler does in
// vector registers. A weight that fits 16 bits takes the cheaper 16-bit multiply.
void add_weighted_row(uint32_t* __restrict sums, const uint8_t* __restrict src, std::size_t n, uint32_t weight) {
    std::size_t i = 0;
    if (weight <= 0xFFFF) {
        const auto narrow = static_cast<uint16_t>(weight);
        for (; i + 16 <= n; i += 16)
            for (std::size_t j = 0; j < 16; ++j)
                sums[i + j] += static_cast<uint32_t>(narrow * static_cast<uint16_t>(src[i + j]));
    } else {
        for (; i + 16 <= n; i += 16)
            for (std::size_t j = 0; j < 16; ++j) sums[i + j] += weight * src[i + j];
    }
    for (; i < n; ++i) sums[i] += weight * src[i];
}

// The rounded quotient (total + divisor / 2) / divisor, held to 255: a floating-point guess
// set right by whole-number checks, which spares a division per sample.
struct RoundedMean {
    explicit RoundedMean(uint64_t d) : divisor(d), half(d / 2), inverse(1.0 / static_cast<double>(d)) {}
    uint8_t operator()(uint64_t total) const {
        const uint64_t numerator = total + half;
        auto q = static_cast<uint64_t>(static_cast<double>(numerator) * inverse);
        while (q > 0 && q * divisor > numerator) --q;
        while ((q + 1) * divisor <= numerator) ++q;
        return static_cast<uint8_t>(std::min<uint64_t>(q, 255));
    }
    uint64_t divisor, half;
    double inverse;
};

// One new row across: each new pixel the weighted sum of the column sums of the source pixels
// it covers, per channel, and its rounded mean.
void row_across(uint8_t* dst, const uint32_t* sums, const AreaSpans& cols, uint32_t w, const RoundedMean& mean) {
    for (uint32_t x = 0; x < w; ++x) {
        const uint32_t* const from = sums + std::size_t{cols.first[x]} * 3;
        const uint32_t* const wx = cols.weights.data() + cols.offset[x];
        uint64_t r = 0, g = 0, b = 0;
        for (uint32_t k = 0; k < cols.count[x]; ++k) {
            r += uint64_t{wx[k]} * from[3 * k];
            g += uint64_t{wx[k]} * from[3 * k + 1];
            b += uint64_t{wx[k]} * from[3 * k + 2];
        }
        *dst++ = mean(r);
        *dst++ = mean(g);
        *dst++ = mean(b);
    }
}

#ifdef ORRERIUM_RESAMPLE_AVX2

bool has_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

// Eight bytes from p, each in a 32-bit lane.
__attribute__((target("avx2"))) inline __m256i widened(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// sums[i] = Σ weights[k] · src[k · stride + i] over k < count, for i < n: the column sums of
// one new row, a block of 32 samples at a time held in registers across all its source rows,
// so the sums are written once instead of read and written for every row. Whole numbers, so
// any order gives the same sums (each below 2^32, as for add_weighted_row).
__attribute__((target("avx2"))) void column_sums_avx2(uint32_t* __restrict sums, const uint8_t* __restrict src,
                                                      std::size_t stride, const uint32_t* weights, uint32_t count,
                                                      std::size_t n) {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* const p = src + k * stride + i;
            const __m256i w = _mm256_set1_epi32(static_cast<int>(weights[k]));
            s0 = _mm256_add_epi32(s0, _mm256_mullo_epi32(widened(p), w));
            s1 = _mm256_add_epi32(s1, _mm256_mullo_epi32(widened(p + 8), w));
            s2 = _mm256_add_epi32(s2, _mm256_mullo_epi32(widened(p + 16), w));
            s3 = _mm256_add_epi32(s3, _mm256_mullo_epi32(widened(p + 24), w));
        }
        auto* const out = reinterpret_cast<__m256i*>(sums + i);
        _mm256_storeu_si256(out, s0);
        _mm256_storeu_si256(out + 1, s1);
        _mm256_storeu_si256(out + 2, s2);
        _mm256_storeu_si256(out + 3, s3);
    }
    for (; i + 8 <= n; i += 8) {
        __m256i s = _mm256_setzero_si256();
        for (uint32_t k = 0; k < count; ++k)
            s = _mm256_add_epi32(
                s, _mm256_mullo_epi32(widened(src + k * stride + i), _mm256_set1_epi32(static_cast<int>(weights[k]))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), s);
    }
    for (; i < n; ++i) {
        uint32_t s = 0;
        for (uint32_t k = 0; k < count; ++k) s += weights[k] * src[k * stride + i];
        sums[i] = s;
    }
}

// column_sums_avx2 for a new row whose source rows between the first and the last all take
// the same weight (as a reduction's do: each covers the new row whole): those rows are summed
// as 16-bit whole numbers first (at most 257 of them, so no sum passes 65535) and multiplied
// once. The same sums to the bit. `count` is at least 3 and at most 259.
__attribute__((target("avx2"))) void column_sums_even_avx2(uint32_t* __restrict sums, const uint8_t* __restrict src,
                                                           std::size_t stride, const uint32_t* weights,
                                                           uint32_t count, std::size_t n) {
    const __m256i w_first = _mm256_set1_epi32(static_cast<int>(weights[0]));
    const __m256i w_inner = _mm256_set1_epi32(static_cast<int>(weights[1]));
    const __m256i w_last = _mm256_set1_epi32(static_cast<int>(weights[count - 1]));
    const uint8_t* const last = src + (count - 1) * stride;
    const auto bytes16 = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i inner = _mm256_setzero_si256();
        for (uint32_t k = 1; k + 1 < count; ++k)
            inner = _mm256_add_epi16(inner, _mm256_cvtepu8_epi16(bytes16(src + k * stride + i)));
        const __m256i inner_lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(inner));
        const __m256i inner_hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(inner, 1));
        const __m256i lo = _mm256_add_epi32(_mm256_mullo_epi32(inner_lo, w_inner),
                                            _mm256_add_epi32(_mm256_mullo_epi32(widened(src + i), w_first),
                                                             _mm256_mullo_epi32(widened(last + i), w_last)));
        const __m256i hi = _mm256_add_epi32(_mm256_mullo_epi32(inner_hi, w_inner),
                                            _mm256_add_epi32(_mm256_mullo_epi32(widened(src + i + 8), w_first),
                                                             _mm256_mullo_epi32(widened(last + i + 8), w_last)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i + 8), hi);
    }
    for (; i < n; ++i) {
        uint32_t s = 0;
        for (uint32_t k = 0; k < count; ++k) s += weights[k] * src[k * stride + i];
        sums[i] = s;
    }
}

// row_across with a pixel's three channels (and a fourth sample, left out) in the 64-bit
// lanes of one register: the same whole-number sums. `sums` must hold one sample past the row.
__attribute__((target("avx2"))) void row_across_avx2(uint8_t* dst, const uint32_t* sums, const AreaSpans& cols,
                                                     uint32_t w, const RoundedMean& mean) {
    alignas(32) uint64_t total[4];
    for (uint32_t x = 0; x < w; ++x) {
        const uint32_t* const from = sums + std::size_t{cols.first[x]} * 3;
        const uint32_t* const wx = cols.weights.data() + cols.offset[x];
        __m256i t = _mm256_setzero_si256();
        for (uint32_t k = 0; k < cols.count[x]; ++k) {
            const __m256i s = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 3 * k)));
            t = _mm256_add_epi64(t, _mm256_mul_epu32(s, _mm256_set1_epi32(static_cast<int>(wx[k]))));
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(total), t);
        *dst++ = mean(total[0]);
        *dst++ = mean(total[1]);
        *dst++ = mean(total[2]);
    }
}


// row_across_avx2 for a reduction whose new pixels take all the source pixels between their
// first and last with one weight (as a reduction's do), of a picture of fewer than 2^44 pixels
// whose column sums over those inner pixels stay below 2^32: the inner pixels are summed in
// 32 bits and multiplied once, and the rounded mean is found for the three channels together
// in double precision, every value a whole number below 2^53 and so exact. The guess
// numerator · (1 / divisor) lies within 10^-13 of the quotient (which is at most 256), so one
// check down and one up make it exactly RoundedMean's.
__attribute__((target("avx2"))) void row_across_even_avx2(uint8_t* dst, const uint32_t* sums, const AreaSpans& cols,
                                                          uint32_t w, uint32_t inner_weight,
                                                          const RoundedMean& mean) {
    const auto samples = [](const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    const __m256i w_inner = _mm256_set1_epi32(static_cast<int>(inner_weight));
    const __m256i half = _mm256_set1_epi64x(static_cast<long long>(mean.half));
    // A whole number below 2^52 as a double: its bits under the exponent of 2^52, less 2^52.
    const __m256i exponent = _mm256_set1_epi64x(0x4330000000000000LL);
    const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
    const __m256d divisor = _mm256_set1_pd(static_cast<double>(mean.divisor));
    const __m256d inverse = _mm256_set1_pd(mean.inverse);
    const __m256d one = _mm256_set1_pd(1.0), top = _mm256_set1_pd(255.0);
    const __m128i low_bytes = _mm_setr_epi8(0, 4, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (uint32_t x = 0; x < w; ++x) {
        const uint32_t* const from = sums + std::size_t{cols.first[x]} * 3;
        const uint32_t* const wx = cols.weights.data() + cols.offset[x];
        const uint32_t count = cols.count[x];
        __m256i t = _mm256_mul_epu32(_mm256_cvtepu32_epi64(samples(from)), _mm256_set1_epi32(static_cast<int>(wx[0])));
        if (count > 1) {
            const uint32_t* const end = from + 3 * (count - 1);
            __m128i inner = _mm_setzero_si128();
            for (const uint32_t* p = from + 3; p < end; p += 3) inner = _mm_add_epi32(inner, samples(p));
            t = _mm256_add_epi64(t, _mm256_mul_epu32(_mm256_cvtepu32_epi64(inner), w_inner));
            t = _mm256_add_epi64(t, _mm256_mul_epu32(_mm256_cvtepu32_epi64(samples(end)),
                                                     _mm256_set1_epi32(static_cast<int>(wx[count - 1]))));
        }
        const __m256d n =
            _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_add_epi64(t, half), exponent)), two52);
        __m256d q = _mm256_round_pd(_mm256_mul_pd(n, inverse), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        q = _mm256_sub_pd(q, _mm256_and_pd(_mm256_cmp_pd(_mm256_mul_pd(q, divisor), n, _CMP_GT_OQ), one));
        q = _mm256_add_pd(
            q, _mm256_and_pd(_mm256_cmp_pd(_mm256_mul_pd(_mm256_add_pd(q, one), divisor), n, _CMP_LE_OQ), one));
        const __m128i bytes = _mm_shuffle_epi8(_mm256_cvttpd_epi32(_mm256_min_pd(q, top)), low_bytes);
        const auto rgb = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
        std::memcpy(dst, &rgb, 3);
        dst += 3;
    }
}

#endif

// An 8-bit RGB picture reduced to w × h (neither side larger than the picture's) by area
// averaging: each new pixel is the mean of the source pixels its area covers, the pixels its
// edges cut through counted by the part inside, rounded to the nearest value. Whole-number
// arithmetic throughout: columns of source rows are summed with their row weights first
// (at most 255 · height, so the height must stay below 2^24), then the sums across.
umbra::Picture area_average(const umbra::Picture& rgb, uint32_t w, uint32_t h) {
    const uint32_t sw = rgb.width, sh = rgb.height;
    const std::size_t row_samples = std::size_t{sw} * 3;
    const AreaSpans rows = area_spans(sh, h), cols = area_spans(sw, w);
    const RoundedMean mean(uint64_t{sw} * sh);
    // Whether every new pixel's source pixels between its first and its last take one weight,
    // and the picture is small enough for the vector pass across that counts on it.
    bool even_across = uint64_t{sw} * sh < (uint64_t{1} << 44), seen = false;
    uint32_t inner_weight = 0, widest = 0;
    for (uint32_t x = 0; x < w; ++x) {
        widest = std::max(widest, cols.count[x]);
        for (uint32_t k = 1; k + 1 < cols.count[x]; ++k) {
            const uint32_t v = cols.weights[cols.offset[x] + k];
            if (!seen) inner_weight = v;
            seen = true;
            even_across = even_across && v == inner_weight;
        }
    }
    even_across = even_across && uint64_t{255} * sh * widest < (uint64_t{1} << 32);
    umbra::Picture out;
    out.width = w;
    out.height = h;
    out.layout = umbra::PixelLayout::Rgb8;
    out.data.resize(std::size_t{w} * h * 3);
    // One more than the row's samples: the vector pass across reads a fourth sample after the
    // last pixel's three, which it leaves out.
    std::vector<uint32_t> column_sums(row_samples + 1);
    for (uint32_t y = 0; y < h; ++y) {
        uint32_t* const sums = column_sums.data();
        const uint8_t* const first_row = rgb.data.data() + std::size_t{rows.first[y]} * row_samples;
#ifdef ORRERIUM_RESAMPLE_AVX2
        if (has_avx2()) {
            const uint32_t* const weights = rows.weights.data() + rows.offset[y];
            const uint32_t count = rows.count[y];
            if (count >= 3 && count <= 259 && std::all_of(weights + 2, weights + count - 1,
                                                           [&](uint32_t v) { return v == weights[1]; }))
                column_sums_even_avx2(sums, first_row, row_samples, weights, count, row_samples);
            else
                column_sums_avx2(sums, first_row, row_samples, weights, count, row_samples);
        } else
#endif
        {
            std::fill_n(column_sums.begin(), row_samples, 0u);
            for (uint32_t k = 0; k < rows.count[y]; ++k)
                add_weighted_row(sums, first_row + k * row_samples, row_samples, rows.weights[rows.offset[y] + k]);
        }
        uint8_t* const dst = out.data.data() + std::size_t{y} * w * 3;
#ifdef ORRERIUM_RESAMPLE_AVX2
        if (has_avx2()) {
            if (even_across)
                row_across_even_avx2(dst, sums, cols, w, inner_weight, mean);
            else
                row_across_avx2(dst, sums, cols, w, mean);
            continue;
        }
#endif
        row_across(dst, sums, cols, w, mean);
    }
    return out;
}

// The Catmull-Rom cubic (B = 0, C = 0.5, so a = −0.5).
double catmull_rom(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

// The source samples and normalised weights of new samples `from` .. `from + count` of one
// side resampled from n samples to m.
struct CubicTaps {
    std::vector<uint32_t> first, count;
    std::vector<float> weights;  // `count[i]` weights per new sample, one after another
    std::vector<uint32_t> offset;
};

CubicTaps cubic_taps(uint32_t n, uint32_t m, uint32_t from, uint32_t count) {
    CubicTaps t;
    const double scale = static_cast<double>(n) / m;
    const double stretch = std::max(scale, 1.0);
    const double support = 2.0 * stretch;
    for (uint32_t i = from; i < from + count; ++i) {
        const double centre = (i + 0.5) * scale;
        const auto lo = static_cast<int64_t>(std::max(0.0, std::floor(centre - support + 0.5)));
        const auto hi = static_cast<int64_t>(std::min<double>(n, std::floor(centre + support + 0.5)));
        std::vector<double> w;
        double sum = 0.0;
        for (int64_t x = lo; x < hi; ++x) {
            w.push_back(catmull_rom((static_cast<double>(x) - centre + 0.5) / stretch));
            sum += w.back();
        }
        t.first.push_back(static_cast<uint32_t>(lo));
        t.count.push_back(static_cast<uint32_t>(w.size()));
        t.offset.push_back(static_cast<uint32_t>(t.weights.size()));
        for (const double v : w) t.weights.push_back(static_cast<float>(sum != 0.0 ? v / sum : v));
    }
    return t;
}

}  // namespace

std::expected<umbra::Picture, std::string> catmull_rom_window(const umbra::Picture& picture, uint32_t w, uint32_t h,
                                                              uint32_t left, uint32_t top, uint32_t win_w,
                                                              uint32_t win_h) {
    umbra::Picture reduced;
    if (picture.layout != umbra::PixelLayout::Rgb8) reduced = umbra::to_rgb8(picture);
    const umbra::Picture& rgb = picture.layout == umbra::PixelLayout::Rgb8 ? picture : reduced;
    const uint32_t sw = rgb.width, sh = rgb.height;
    if (sw == 0 || sh == 0 || w == 0 || h == 0 || rgb.data.size() < std::size_t{sw} * sh * 3)
        return std::unexpected(std::string("the picture has no pixels"));
    if (uint64_t{left} + win_w > w || uint64_t{top} + win_h > h)
        return std::unexpected(std::string("the window lies outside the scaled picture"));
    const CubicTaps rows = cubic_taps(sh, h, top, win_h), cols = cubic_taps(sw, w, left, win_w);
    const std::size_t row_samples = std::size_t{sw} * 3;
    // Vertical pass: the window's rows at the source's full width.
    std::vector<float> between(std::size_t{win_h} * row_samples, 0.0f);
    for (uint32_t y = 0; y < win_h; ++y) {
        float* const dst = between.data() + std::size_t{y} * row_samples;
        for (uint32_t k = 0; k < rows.count[y]; ++k) {
            const float weight = rows.weights[rows.offset[y] + k];
            const uint8_t* const src = rgb.data.data() + (std::size_t{rows.first[y]} + k) * row_samples;
            for (std::size_t i = 0; i < row_samples; ++i) dst[i] += weight * static_cast<float>(src[i]);
        }
    }
    // Horizontal pass, rounded and held to a byte.
    umbra::Picture out;
    out.width = win_w;
    out.height = win_h;
    out.layout = umbra::PixelLayout::Rgb8;
    out.data.resize(std::size_t{win_w} * win_h * 3);
    for (uint32_t y = 0; y < win_h; ++y) {
        const float* const src = between.data() + std::size_t{y} * row_samples;
        uint8_t* dst = out.data.data() + std::size_t{y} * win_w * 3;
        for (uint32_t x = 0; x < win_w; ++x) {
            float r = 0.0f, g = 0.0f, b = 0.0f;
            const float* const from = src + std::size_t{cols.first[x]} * 3;
            const float* const wx = cols.weights.data() + cols.offset[x];
            for (uint32_t k = 0; k < cols.count[x]; ++k) {
                r += wx[k] * from[3 * k];
                g += wx[k] * from[3 * k + 1];
                b += wx[k] * from[3 * k + 2];
            }
            for (const float v : {r, g, b}) *dst++ = static_cast<uint8_t>(std::clamp(std::floor(v + 0.5f), 0.0f, 255.0f));
        }
    }
    return out;
}

std::pair<uint32_t, uint32_t> fit_into_box(uint32_t w, uint32_t h, uint32_t box) {
    if (w == 0 || h == 0) return {1, 1};
    const double ratio = std::min(static_cast<double>(box) / w, static_cast<double>(box) / h);
    return {rounded_side(w * ratio), rounded_side(h * ratio)};
}

std::expected<umbra::Picture, std::string> resample_rgb8(const umbra::Picture& picture, uint32_t w, uint32_t h,
                                                         Filter filter) {
    if (auto ok = start(); !ok) return std::unexpected(ok.error());
    // An 8-bit RGB picture is resampled where it lies; a copy of a camera picture costs as
    // much as the resample itself.
    umbra::Picture reduced;
    if (picture.layout != umbra::PixelLayout::Rgb8) reduced = umbra::to_rgb8(picture);
    const umbra::Picture& rgb = picture.layout == umbra::PixelLayout::Rgb8 ? picture : reduced;
    if (rgb.width == 0 || rgb.height == 0 || w == 0 || h == 0)
        return std::unexpected(std::string("the picture has no pixels"));
    if (rgb.width == w && rgb.height == h) return rgb;
    // A reduction is averaged here in one pass over the picture's rows: libvips's resize
    // shrinks by a whole factor and then interpolates, which is slower and no true area mean.
    if (filter == Filter::Average && w <= rgb.width && h <= rgb.height && rgb.height < (1u << 24) &&
        rgb.data.size() >= std::size_t{rgb.width} * rgb.height * 3)
        return area_average(rgb, w, h);
    const std::size_t mark = vips_error_mark();
    VipsRef in(vips_image_new_from_memory(rgb.data.data(), rgb.data.size(), static_cast<int>(rgb.width),
                                          static_cast<int>(rgb.height), 3, VIPS_FORMAT_UCHAR));
    if (!in) return std::unexpected(take_vips_error(mark));
    const double hscale = static_cast<double>(w) / rgb.width, vscale = static_cast<double>(h) / rgb.height;
    const VipsKernel kernel = filter == Filter::Average ? VIPS_KERNEL_LINEAR : VIPS_KERNEL_LANCZOS3;
    VipsRef out;
    if (vips_resize(in.get(), out.out(), hscale, "vscale", vscale, "kernel", kernel, nullptr) != 0)
        return std::unexpected(take_vips_error(mark));
    if (vips_image_get_width(out.get()) != static_cast<int>(w) || vips_image_get_height(out.get()) != static_cast<int>(h)) {
        // The resampler rounds its own way; a pixel row or column more or less is cut off or
        // repeated so that the size is exactly the one asked for.
        VipsRef exact;
        if (vips_embed(out.get(), exact.out(), 0, 0, static_cast<int>(w), static_cast<int>(h), "extend",
                       VIPS_EXTEND_COPY, nullptr) != 0)
            return std::unexpected(take_vips_error(mark));
        out = std::move(exact);
    }
    std::size_t size = 0;
    void* mem = vips_image_write_to_memory(out.get(), &size);
    if (!mem) return std::unexpected(take_vips_error(mark));
    std::vector<uint8_t> data(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
    g_free(mem);
    auto result = umbra::Picture::from_buffer(w, h, umbra::PixelLayout::Rgb8, std::move(data));
    if (!result) return std::unexpected(std::string("the resampled pixels do not match the picture's size"));
    return std::move(*result);
}

std::optional<std::pair<uint32_t, uint32_t>> jpeg_stored_size(const std::filesystem::path& path) {
    if (!start()) return std::nullopt;
    const std::size_t mark = vips_error_mark();
    VipsRef header;
    const VipsFileName name(path.string());
    // Reads the headers only; no pixel is decoded.
    if (vips_jpegload(name.c_str(), header.out(), nullptr) != 0) {
        (void)take_vips_error(mark);
        return std::nullopt;
    }
    return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(vips_image_get_width(header.get())),
                                         static_cast<uint32_t>(vips_image_get_height(header.get()))};
}

bool write_png(const umbra::Picture& picture, const std::filesystem::path& path) {
    if (!start()) return false;
    using umbra::PixelLayout;
    // Floating-point pictures are written as 8 bits; the PNG encoder takes whole numbers.
    const bool floating = picture.layout == PixelLayout::Rgb32F || picture.layout == PixelLayout::Rgba32F;
    const umbra::Picture narrowed = floating ? (umbra::has_alpha(picture.layout) ? umbra::to_rgba8(picture)
                                                                                 : umbra::to_rgb8(picture))
                                             : umbra::Picture{};
    const umbra::Picture& p = floating ? narrowed : picture;
    if (p.width == 0 || p.height == 0) return false;
    const int bands = static_cast<int>(umbra::channels(p.layout));
    const bool wide = umbra::bytes_per_sample(p.layout) == 2;
    const std::size_t mark = vips_error_mark();
    VipsRef image(vips_image_new_from_memory(p.data.data(), p.data.size(), static_cast<int>(p.width),
                                             static_cast<int>(p.height), bands,
                                             wide ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR));
    if (!image) {
        (void)take_vips_error(mark);
        return false;
    }
    image.get()->Type = bands <= 2 ? (wide ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                                   : (wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    if (vips_pngsave(image.get(), path.c_str(), "compression", 1, nullptr) != 0) {
        (void)take_vips_error(mark);
        return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> png_bytes(const umbra::Picture& picture) {
    if (!start()) return std::nullopt;
    using umbra::PixelLayout;
    // Floating-point pictures are written as 8 bits; the PNG encoder takes whole numbers.
    const bool floating = picture.layout == PixelLayout::Rgb32F || picture.layout == PixelLayout::Rgba32F;
    const umbra::Picture narrowed = floating ? (umbra::has_alpha(picture.layout) ? umbra::to_rgba8(picture)
                                                                                 : umbra::to_rgb8(picture))
                                             : umbra::Picture{};
    const umbra::Picture& p = floating ? narrowed : picture;
    if (p.width == 0 || p.height == 0) return std::nullopt;
    const int bands = static_cast<int>(umbra::channels(p.layout));
    const bool wide = umbra::bytes_per_sample(p.layout) == 2;
    const std::size_t mark = vips_error_mark();
    VipsRef image(vips_image_new_from_memory(p.data.data(), p.data.size(), static_cast<int>(p.width),
                                             static_cast<int>(p.height), bands,
                                             wide ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR));
    if (!image) {
        (void)take_vips_error(mark);
        return std::nullopt;
    }
    image.get()->Type = bands <= 2 ? (wide ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                                   : (wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_pngsave_buffer(image.get(), &buffer, &length, "compression", 1, nullptr) != 0) {
        (void)take_vips_error(mark);
        return std::nullopt;
    }
    std::vector<uint8_t> out(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + length);
    g_free(buffer);
    return out;
}

}  // namespace imaging
