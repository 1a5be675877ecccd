#include "imaging/meme_detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <unordered_set>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define MEME_DETECTOR_X86 1
#endif

#include "metadata/exif.h"

namespace meme_detector {

namespace {

constexpr uint32_t kG = 64;  // side of the grey copy
constexpr uint32_t kC = 32;  // side of the colour copy

// The hot loops have a second form for processors with AVX2 (without FMA: every product and
// sum is rounded on its own, as in the plain form, so both give the same bytes).
#ifdef MEME_DETECTOR_X86
bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

// ---- reading samples of any layout on the 0..255 scale -------------------------------------

bool well_formed(const umbra::Picture& p) {
    const auto need = umbra::picture_bytes(p.width, p.height, p.layout);
    return need && *need == p.data.size() && p.width > 0 && p.height > 0;
}

float sample_at(const umbra::Picture& p, std::size_t index) {
    switch (umbra::bytes_per_sample(p.layout)) {
        case 1: return static_cast<float>(p.data[index]);
        case 2: {
            uint16_t v = 0;
            std::memcpy(&v, p.data.data() + index * 2, 2);
            return static_cast<float>(v) / 257.0f;
        }
        default: {
            float v = 0;
            std::memcpy(&v, p.data.data() + index * 4, 4);
            if (!(v > 0.0f)) return 0.0f;  // NaN and negatives
            return std::min(v, 1.0f) * 255.0f;
        }
    }
}

// ---- the grey version of 8-bit colour -------------------------------------------------------

// (2126 r + 7152 g + 722 b + 5000) ÷ 10000, the luma in ten-thousandths rounded to a byte.
inline uint8_t luma_of(const uint8_t* px) {
    return static_cast<uint8_t>((2126u * px[0] + 7152u * px[1] + 722u * px[2] + 5000u) / 10000u);
}

#ifdef MEME_DETECTOR_X86
// Eight pixels of `Ch` bytes each, four in each half of the register, to the eight sums
// 2126 r + 7152 g + 722 b + 5000 (at most 2 555 000) and then their quotients by 10000: the
// sums times ⌈2³⁷ ÷ 10000⌉ shifted down by 37, which is the exact quotient for every sum
// below 21 million.
template <unsigned Ch>
__attribute__((target("avx2"))) inline __m256i eight_lumas(__m256i px) {
    static_assert(Ch == 3 || Ch == 4);
    constexpr char z = -128;  // a zero byte
    constexpr char s = Ch;
    // red and green of each pixel as two 16-bit words, blue as the low word of a 32-bit one
    const __m256i rg = _mm256_setr_epi8(0, z, 1, z, s, z, s + 1, z, 2 * s, z, 2 * s + 1, z, 3 * s, z, 3 * s + 1, z,
                                        0, z, 1, z, s, z, s + 1, z, 2 * s, z, 2 * s + 1, z, 3 * s, z, 3 * s + 1, z);
    const __m256i bl = _mm256_setr_epi8(2, z, z, z, s + 2, z, z, z, 2 * s + 2, z, z, z, 3 * s + 2, z, z, z,
                                        2, z, z, z, s + 2, z, z, z, 2 * s + 2, z, z, z, 3 * s + 2, z, z, z);
    const __m256i one_above = _mm256_set1_epi32(0x10000);  // blue's partner word: 1
    const __m256i rg_weights = _mm256_set1_epi32((7152 << 16) | 2126);
    const __m256i b_weights = _mm256_set1_epi32((5000 << 16) | 722);
    const __m256i sum = _mm256_add_epi32(
        _mm256_madd_epi16(_mm256_shuffle_epi8(px, rg), rg_weights),
        _mm256_madd_epi16(_mm256_or_si256(_mm256_shuffle_epi8(px, bl), one_above), b_weights));
    const __m256i magic = _mm256_set1_epi32(13743896);
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(sum, magic), 37);
    const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(sum, 32), magic), 5);
    return _mm256_blend_epi32(even, odd, 0xaa);
}

template <unsigned Ch>
__attribute__((target("avx2"))) inline __m256i eight_pixels(const uint8_t* src) {
    if constexpr (Ch == 4) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    // pixels 0..3 from the first 12 bytes, 4..7 from the next 12; the second load reads 4
    // bytes past the 24
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 12)), 1);
}

// Thirty-two pixels at a time while at least 34 are left (the last load of three-byte pixels
// reads four bytes past them); returns how many pixels it did.
template <unsigned Ch>
__attribute__((target("avx2"))) std::size_t lumas_avx2(const uint8_t* src, uint8_t* dst, std::size_t pixels) {
    std::size_t i = 0;
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; i + 34 <= pixels; i += 32, src += 32 * Ch, dst += 32) {
        const __m256i q0 = eight_lumas<Ch>(eight_pixels<Ch>(src));
        const __m256i q1 = eight_lumas<Ch>(eight_pixels<Ch>(src + 8 * Ch));
        const __m256i q2 = eight_lumas<Ch>(eight_pixels<Ch>(src + 16 * Ch));
        const __m256i q3 = eight_lumas<Ch>(eight_pixels<Ch>(src + 24 * Ch));
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_packus_epi32(q0, q1), _mm256_packus_epi32(q2, q3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permutevar8x32_epi32(bytes, order));
    }
    return i;
}
#endif

// The grey of `pixels` pixels of `ch` (3 or 4) bytes each.
void lumas(const uint8_t* src, uint8_t* dst, std::size_t pixels, unsigned ch) {
    std::size_t done = 0;
#ifdef MEME_DETECTOR_X86
    if (have_avx2()) done = ch == 3 ? lumas_avx2<3>(src, dst, pixels) : lumas_avx2<4>(src, dst, pixels);
#endif
    src += done * ch;
    if (ch == 3)
        for (std::size_t i = done; i < pixels; ++i, src += 3) dst[i] = luma_of(src);
    else
        for (std::size_t i = done; i < pixels; ++i, src += ch) dst[i] = luma_of(src);
}

// One row as red, green, blue floats (grey copied into all three).
void read_rgb_row(const umbra::Picture& p, uint32_t y, float* out) {
    const unsigned ch = umbra::channels(p.layout);
    const std::size_t base = std::size_t{y} * p.width * ch;
    if (umbra::bytes_per_sample(p.layout) == 1 && ch >= 3) {
        const uint8_t* src = p.data.data() + base;
        for (uint32_t x = 0; x < p.width; ++x, src += ch) {
            out[3 * x] = src[0];
            out[3 * x + 1] = src[1];
            out[3 * x + 2] = src[2];
        }
        return;
    }
    for (uint32_t x = 0; x < p.width; ++x) {
        const std::size_t i = base + std::size_t{x} * ch;
        if (ch <= 2) {
            const float v = sample_at(p, i);
            out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = v;
        } else {
            out[3 * x] = sample_at(p, i);
            out[3 * x + 1] = sample_at(p, i + 1);
            out[3 * x + 2] = sample_at(p, i + 2);
        }
    }
}

uint8_t to_byte(double v) { return static_cast<uint8_t>(std::clamp<long>(std::lround(v), 0, 255)); }

// ---- the triangle filter ---------------------------------------------------------------------

// The input samples one output sample averages and their weights: output i of `out` is centred
// on (i + 0.5) × in ÷ out, and input j weighs max(0, 1 − |j − (centre − 0.5)| ÷ s) with
// s = max(1, in ÷ out).
struct Taps {
    uint32_t first = 0;
    std::vector<float> weights;
    double sum = 0;
};

std::vector<Taps> triangle_taps(uint32_t in, uint32_t out) {
    std::vector<Taps> taps(out);
    const double s = std::max(1.0, static_cast<double>(in) / out);
    for (uint32_t i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * in / out - 0.5;
        const auto lo = static_cast<int64_t>(std::max(0.0, std::ceil(centre - s)));
        const auto hi = static_cast<int64_t>(std::min<double>(in - 1.0, std::floor(centre + s)));
        Taps& t = taps[i];
        t.first = static_cast<uint32_t>(lo);
        for (int64_t j = lo; j <= hi; ++j) {
            const double w = std::max(0.0, 1.0 - std::abs(static_cast<double>(j) - centre) / s);
            t.weights.push_back(static_cast<float>(w));
            t.sum += w;
        }
    }
    return taps;
}

// dst += w × src over n samples, eight at a time so that the compiler turns each eight into
// vector instructions.
template <class Sample>
void add_scaled(float* __restrict dst, const Sample* __restrict src, float w, std::size_t n) {
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8)
        for (std::size_t k = 0; k < 8; ++k) dst[x + k] += w * static_cast<float>(src[x + k]);
    for (; x < n; ++x) dst[x] += w * static_cast<float>(src[x]);
}

// An output row an input row is added into, and the input row's weight in it.
struct RowUser {
    float* acc;
    float weight;
};

// A band of consecutive input rows that weigh in the same output rows (each with its own
// weights): rows[r] is added into users[r][u].acc for every u, and every users[r] names the
// same output rows in the same order.
template <class Sample>
struct Band {
    static constexpr std::size_t kMost = 8;
    const Sample* rows[kMost];
    std::span<const RowUser> users[kMost];
    std::size_t count = 0;
};

#ifdef MEME_DETECTOR_X86
// Eight samples as floats: bytes widened, floats as they are. Both exact.
__attribute__((target("avx2"))) inline __m256 eight_floats(const uint8_t* src) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src))));
}
__attribute__((target("avx2"))) inline __m256 eight_floats(const float* src) { return _mm256_loadu_ps(src); }

// Each output sample of the band's output rows is loaded once, gets the band's rows added in
// their order (per row one rounded product and one rounded sum, exactly as add_scaled gives
// it) and is stored once; each input sample is converted once for two output rows.
template <class Sample>
__attribute__((target("avx2"))) void add_band_avx2(const Band<Sample>& band, std::size_t n) {
    const std::size_t rows = band.count, outputs = band.users[0].size();
    std::size_t u = 0;
    for (; u + 2 <= outputs; u += 2) {
        float* a = band.users[0][u].acc;
        float* b = band.users[0][u + 1].acc;
        __m256 wa[Band<Sample>::kMost], wb[Band<Sample>::kMost];
        for (std::size_t r = 0; r < rows; ++r) {
            wa[r] = _mm256_set1_ps(band.users[r][u].weight);
            wb[r] = _mm256_set1_ps(band.users[r][u + 1].weight);
        }
        std::size_t x = 0;
        for (; x + 16 <= n; x += 16) {
            __m256 a0 = _mm256_loadu_ps(a + x), a1 = _mm256_loadu_ps(a + x + 8);
            __m256 b0 = _mm256_loadu_ps(b + x), b1 = _mm256_loadu_ps(b + x + 8);
            for (std::size_t r = 0; r < rows; ++r) {
                const __m256 lo = eight_floats(band.rows[r] + x), hi = eight_floats(band.rows[r] + x + 8);
                a0 = _mm256_add_ps(a0, _mm256_mul_ps(wa[r], lo));
                a1 = _mm256_add_ps(a1, _mm256_mul_ps(wa[r], hi));
                b0 = _mm256_add_ps(b0, _mm256_mul_ps(wb[r], lo));
                b1 = _mm256_add_ps(b1, _mm256_mul_ps(wb[r], hi));
            }
            _mm256_storeu_ps(a + x, a0);
            _mm256_storeu_ps(a + x + 8, a1);
            _mm256_storeu_ps(b + x, b0);
            _mm256_storeu_ps(b + x + 8, b1);
        }
        for (; x < n; ++x)
            for (std::size_t r = 0; r < rows; ++r) {
                const float v = static_cast<float>(band.rows[r][x]);
                a[x] += band.users[r][u].weight * v;
                b[x] += band.users[r][u + 1].weight * v;
            }
    }
    if (u < outputs) {
        float* a = band.users[0][u].acc;
        __m256 wa[Band<Sample>::kMost];
        for (std::size_t r = 0; r < rows; ++r) wa[r] = _mm256_set1_ps(band.users[r][u].weight);
        std::size_t x = 0;
        for (; x + 16 <= n; x += 16) {
            __m256 a0 = _mm256_loadu_ps(a + x), a1 = _mm256_loadu_ps(a + x + 8);
            for (std::size_t r = 0; r < rows; ++r) {
                a0 = _mm256_add_ps(a0, _mm256_mul_ps(wa[r], eight_floats(band.rows[r] + x)));
                a1 = _mm256_add_ps(a1, _mm256_mul_ps(wa[r], eight_floats(band.rows[r] + x + 8)));
            }
            _mm256_storeu_ps(a + x, a0);
            _mm256_storeu_ps(a + x + 8, a1);
        }
        for (; x < n; ++x)
            for (std::size_t r = 0; r < rows; ++r)
                a[x] += band.users[r][u].weight * static_cast<float>(band.rows[r][x]);
    }
}
#endif

// The band's rows (n samples each), in order, added with their weights into their output rows.
template <class Sample>
void add_band(const Band<Sample>& band, std::size_t n) {
#ifdef MEME_DETECTOR_X86
    if (have_avx2()) return add_band_avx2(band, n);
#endif
    for (std::size_t r = 0; r < band.count; ++r)
        for (const RowUser& user : band.users[r]) add_scaled(user.acc, band.rows[r], user.weight, n);
}

// Whether two input rows weigh in the same output rows.
bool same_outputs(std::span<const RowUser> a, std::span<const RowUser> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].acc != b[k].acc) return false;
    return true;
}

// Rows y .. y + Rows − 1 of the vertically resampled planes `acc` (out rows of row_len floats),
// each first scaled by its row's normalisation, resampled across into `result`. The rows go
// side by side, each with its own sum, so that their additions overlap; each sum is the same
// sequence of double products and additions as one row alone.
template <unsigned Rows>
void resample_columns(const float* acc, std::size_t row_len, uint32_t y, const std::vector<Taps>& vtaps,
                      const std::vector<Taps>& htaps, unsigned channels, uint8_t* result) {
    const uint32_t out = static_cast<uint32_t>(htaps.size());
    const float* src[Rows];
    float norm[Rows];
    for (unsigned r = 0; r < Rows; ++r) {
        src[r] = acc + (y + r) * row_len;
        norm[r] = vtaps[y + r].sum > 0 ? static_cast<float>(1.0 / vtaps[y + r].sum) : 0.0f;
    }
    for (uint32_t i = 0; i < out; ++i) {
        const Taps& t = htaps[i];
        for (unsigned c = 0; c < channels; ++c) {
            double a[Rows] = {};
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const double w = t.weights[k];
                const std::size_t at = (t.first + k) * channels + c;
                for (unsigned r = 0; r < Rows; ++r) a[r] += w * static_cast<double>(src[r][at] * norm[r]);
            }
            for (unsigned r = 0; r < Rows; ++r)
                result[((std::size_t{y} + r) * out + i) * channels + c] = to_byte(t.sum > 0 ? a[r] / t.sum : 0.0);
        }
    }
}

#ifdef MEME_DETECTOR_X86
// Eight rows at once, as resample_columns<8> does it: the rows' scaled samples laid side by
// side in `side` (row_len × 8 floats) so that each tap is one load for all eight sums, which
// are held as doubles four to a register.
__attribute__((target("avx2"))) void resample_columns_avx2(const float* acc, std::size_t row_len, uint32_t y,
                                                           const std::vector<Taps>& vtaps,
                                                           const std::vector<Taps>& htaps, unsigned channels,
                                                           float* side, uint8_t* result) {
    const uint32_t out = static_cast<uint32_t>(htaps.size());
    const float* src[8];
    float norm[8];
    for (unsigned r = 0; r < 8; ++r) {
        src[r] = acc + (y + r) * row_len;
        norm[r] = vtaps[y + r].sum > 0 ? static_cast<float>(1.0 / vtaps[y + r].sum) : 0.0f;
    }
    std::size_t x = 0;
    for (; x + 8 <= row_len; x += 8) {  // eight by eight, turned over in registers
        __m256 v[8], t[8];
        for (unsigned r = 0; r < 8; ++r) v[r] = _mm256_mul_ps(_mm256_loadu_ps(src[r] + x), _mm256_set1_ps(norm[r]));
        for (unsigned r = 0; r < 8; r += 2) {
            t[r] = _mm256_unpacklo_ps(v[r], v[r + 1]);
            t[r + 1] = _mm256_unpackhi_ps(v[r], v[r + 1]);
        }
        for (unsigned r = 0; r < 8; r += 4) {
            v[r] = _mm256_shuffle_ps(t[r], t[r + 2], 0x44);
            v[r + 1] = _mm256_shuffle_ps(t[r], t[r + 2], 0xee);
            v[r + 2] = _mm256_shuffle_ps(t[r + 1], t[r + 3], 0x44);
            v[r + 3] = _mm256_shuffle_ps(t[r + 1], t[r + 3], 0xee);
        }
        float* to = side + x * 8;
        for (unsigned k = 0; k < 4; ++k) {
            _mm256_storeu_ps(to + k * 8, _mm256_permute2f128_ps(v[k], v[k + 4], 0x20));
            _mm256_storeu_ps(to + (k + 4) * 8, _mm256_permute2f128_ps(v[k], v[k + 4], 0x31));
        }
    }
    for (; x < row_len; ++x)
        for (unsigned r = 0; r < 8; ++r) side[x * 8 + r] = src[r][x] * norm[r];
    for (uint32_t i = 0; i < out; ++i) {
        const Taps& t = htaps[i];
        for (unsigned c = 0; c < channels; ++c) {
            __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const __m256d w = _mm256_set1_pd(t.weights[k]);
                const __m256 v = _mm256_loadu_ps(side + ((t.first + k) * channels + c) * 8);
                lo = _mm256_add_pd(lo, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm256_castps256_ps128(v))));
                hi = _mm256_add_pd(hi, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1))));
            }
            double a[8];
            _mm256_storeu_pd(a, lo);
            _mm256_storeu_pd(a + 4, hi);
            for (unsigned r = 0; r < 8; ++r)
                result[((std::size_t{y} + r) * out + i) * channels + c] = to_byte(t.sum > 0 ? a[r] / t.sum : 0.0);
        }
    }
}
#endif

// Resamples `channels` interleaved planes of in_w × in_h to out × out: rows first, then
// columns. Rounded and clamped to bytes. The input rows are handed over in order (add), and
// each is added into every output row that weighs it: straight from its bytes when `bytes(j)`
// gives them in the interleaved layout (up to eight rows with the same output rows at a time),
// else as floats `row` fills in. Every output sample is the same sequence of float products
// and sums, over the input rows in order, and then of double ones across, whichever loops make
// it, and whatever else is done between two rows handed over: so two of them can be fed from
// one pass over a picture.
class SquareResample {
  public:
    SquareResample(uint32_t in_w, uint32_t in_h, unsigned channels, uint32_t out)
        : channels_(channels), out_(out), vtaps_(triangle_taps(in_h, out)),
          htaps_(triangle_taps(in_w, out)), row_len_(std::size_t{in_w} * channels),
          acc_(std::size_t{out} * row_len_, 0.0f), starts_(std::size_t{in_h} + 1, 0) {
        // The output rows each input row weighs in, in the order of the output rows: those of
        // row j are all_users_[starts_[j]] up to all_users_[starts_[j + 1]].
        for (uint32_t i = 0; i < out; ++i)
            for (std::size_t k = 0; k < vtaps_[i].weights.size(); ++k)
                if (vtaps_[i].weights[k] > 0) ++starts_[vtaps_[i].first + k + 1];
        for (uint32_t j = 0; j < in_h; ++j) starts_[j + 1] += starts_[j];
        all_users_.resize(starts_[in_h]);
        std::vector<uint32_t> next(starts_.begin(), starts_.end() - 1);
        for (uint32_t i = 0; i < out; ++i)
            for (std::size_t k = 0; k < vtaps_[i].weights.size(); ++k)
                if (vtaps_[i].weights[k] > 0)
                    all_users_[next[vtaps_[i].first + k]++] =
                        RowUser{acc_.data() + i * row_len_, vtaps_[i].weights[k]};
    }

    // Whether input row j weighs in any output row (else it need not be read at all).
    bool wanted(uint32_t j) const { return !users(j).empty(); }

    // Input row j, the rows before it handed over already.
    template <class BytesFn, class RowFn>
    void add(uint32_t j, BytesFn bytes, RowFn row) {
        if (users(j).empty()) return;
        if (const uint8_t* direct = bytes(j)) {
            if (band_.count == Band<uint8_t>::kMost || (band_.count && !same_outputs(band_.users[0], users(j)))) {
                add_band(band_, row_len_);
                band_.count = 0;
            }
            band_.rows[band_.count] = direct;
            band_.users[band_.count++] = users(j);
            return;
        }
        if (band_.count) add_band(band_, row_len_);  // the rows before first, whatever their layout
        band_.count = 0;
        line_.resize(row_len_);
        row(j, line_.data());
        Band<float> one;
        one.rows[0] = line_.data();
        one.users[0] = users(j);
        one.count = 1;
        add_band(one, row_len_);
    }

    // The resampled picture, every input row handed over.
    std::vector<uint8_t> finish() {
        if (band_.count) add_band(band_, row_len_);
        band_.count = 0;
        std::vector<uint8_t> result(std::size_t{out_} * out_ * channels_);
        uint32_t y = 0;
#ifdef MEME_DETECTOR_X86
        if (have_avx2()) {
            std::vector<float> side(row_len_ * 8);
            for (; y + 8 <= out_; y += 8)
                resample_columns_avx2(acc_.data(), row_len_, y, vtaps_, htaps_, channels_, side.data(), result.data());
        }
#endif
        for (; y + 4 <= out_; y += 4)
            resample_columns<4>(acc_.data(), row_len_, y, vtaps_, htaps_, channels_, result.data());
        for (; y < out_; ++y) resample_columns<1>(acc_.data(), row_len_, y, vtaps_, htaps_, channels_, result.data());
        return result;
    }

  private:
    std::span<const RowUser> users(uint32_t j) const {
        return std::span<const RowUser>(all_users_.data() + starts_[j], starts_[j + 1] - starts_[j]);
    }

    unsigned channels_;
    uint32_t out_;
    std::vector<Taps> vtaps_, htaps_;
    std::size_t row_len_;
    std::vector<float> acc_;
    std::vector<uint32_t> starts_;
    std::vector<RowUser> all_users_;
    std::vector<float> line_;
    Band<uint8_t> band_;
};

template <class BytesFn, class RowFn>
std::vector<uint8_t> resample_square(uint32_t in_w, uint32_t in_h, unsigned channels, uint32_t out, BytesFn bytes,
                                     RowFn row) {
    SquareResample pass(in_w, in_h, channels, out);
    for (uint32_t j = 0; j < in_h; ++j) pass.add(j, bytes, row);
    return pass.finish();
}

// The rows of a picture's grey version, each made when it is first asked for, so that no
// whole grey picture is ever written out and read back: a row of 8-bit luma is read where it
// lies, a row of 8-bit colour is turned grey into one of a few rows that take turns. A row
// stays as it was handed out until kSlots more rows have been asked for.
class GreyRows {
  public:
    // More rows than resample_square holds at once (a band, and the row asked for before the
    // band is added).
    static constexpr std::size_t kSlots = Band<uint8_t>::kMost + 1;

    // The grey rows of `picture` when it is 8-bit grey or colour and well formed; none otherwise.
    static std::optional<GreyRows> of(const umbra::Picture& picture) {
        if (!well_formed(picture) || umbra::bytes_per_sample(picture.layout) != 1) return std::nullopt;
        const unsigned ch = umbra::channels(picture.layout);
        if (picture.layout != umbra::PixelLayout::L8 && ch < 3) return std::nullopt;
        return GreyRows(picture, ch);
    }
    // The grey rows of a grey version made already.
    explicit GreyRows(const GreyImage& grey)
        : width_(grey.width), height_(grey.height), direct_(grey.luma.data()), ready_(true) {}

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    const uint8_t* row(uint32_t y) {
        if (ready_) return direct_ + std::size_t{y} * width_;
        uint8_t* slot = ring_.data() + (turn_++ % kSlots) * width_;
        lumas(direct_ + std::size_t{y} * width_ * channels_, slot, width_, channels_);
        return slot;
    }
    // The same row made apart from the rows row() hands out, which it leaves as they are.
    const uint8_t* row_apart(uint32_t y) {
        if (ready_) return direct_ + std::size_t{y} * width_;
        apart_.resize(width_);
        lumas(direct_ + std::size_t{y} * width_ * channels_, apart_.data(), width_, channels_);
        return apart_.data();
    }

  private:
    GreyRows(const umbra::Picture& picture, unsigned ch)
        : width_(picture.width), height_(picture.height), direct_(picture.data.data()),
          ready_(picture.layout == umbra::PixelLayout::L8), channels_(ch) {
        if (!ready_) ring_.resize(kSlots * std::size_t{width_});
    }

    uint32_t width_ = 0, height_ = 0;
    const uint8_t* direct_ = nullptr;
    bool ready_ = false;
    unsigned channels_ = 1;
    std::vector<uint8_t> ring_;
    std::vector<uint8_t> apart_;
    std::size_t turn_ = 0;
};

std::vector<uint8_t> grey_copy(GreyRows& grey) {
    const uint32_t w = grey.width(), h = grey.height();
    if (w == kG && h == kG) {
        std::vector<uint8_t> out(kG * kG);
        for (uint32_t y = 0; y < kG; ++y) std::memcpy(out.data() + std::size_t{y} * kG, grey.row(y), kG);
        return out;
    }
    return resample_square(w, h, 1, kG, [&](uint32_t y) { return grey.row(y); }, [](uint32_t, float*) {});
}

bool grey_is_whole(const GreyImage& grey) {
    return grey.width > 0 && grey.height > 0 && grey.luma.size() == std::size_t{grey.width} * grey.height;
}

// The colour copy's rows: an 8-bit RGB row where it lies, any other as floats.
struct ColourRows {
    const umbra::Picture& picture;
    bool rgb8 = picture.layout == umbra::PixelLayout::Rgb8;
    const uint8_t* bytes(uint32_t y) const {
        return rgb8 ? picture.data.data() + std::size_t{y} * picture.row_bytes() : nullptr;
    }
    void floats(uint32_t y, float* out) const { read_rgb_row(picture, y, out); }
};

std::vector<uint8_t> colour_copy(const umbra::Picture& picture) {
    if (!well_formed(picture)) return std::vector<uint8_t>(kC * kC * 3, 0);
    const ColourRows rows{picture};
    return resample_square(
        picture.width, picture.height, 3, kC, [&](uint32_t y) { return rows.bytes(y); },
        [&](uint32_t y, float* out) { rows.floats(y, out); });
}

// The grey copy and the colour copy of a picture and the grey rows of the same size, as
// grey_copy and colour_copy make them, in one pass down the picture: each row is made grey and
// added into both while it is still in the processor's cache, where two passes each read the
// whole picture from memory. Each grey row is also handed to `each_row` when given, in order,
// every row once. None (and no row handed over) when they cannot be made together.
std::optional<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> grey_and_colour_copies(
    const umbra::Picture& picture, GreyRows& grey, const GreyRowFn* each_row) {
    const uint32_t w = picture.width, h = picture.height;
    if (!well_formed(picture) || grey.width() != w || grey.height() != h || (w == kG && h == kG)) return std::nullopt;
    const ColourRows rows{picture};
    SquareResample grey_pass(w, h, 1, kG), colour_pass(w, h, 3, kC);
    for (uint32_t j = 0; j < h; ++j) {
        const uint8_t* made = nullptr;
        grey_pass.add(j, [&](uint32_t y) { return made = grey.row(y); }, [](uint32_t, float*) {});
        // A row the grey copy passes over is made apart, so that the rows it still holds stay.
        if (each_row) (*each_row)(j, made ? made : grey.row_apart(j));
        colour_pass.add(j, [&](uint32_t y) { return rows.bytes(y); }, [&](uint32_t y, float* out) { rows.floats(y, out); });
    }
    return std::pair{grey_pass.finish(), colour_pass.finish()};
}

// ---- measurements on G ----------------------------------------------------------------------

struct GreyCopy {
    const std::vector<uint8_t>& g;
    int at(int x, int y) const { return g[static_cast<std::size_t>(y) * kG + static_cast<std::size_t>(x)]; }
};

// Pixels in lo..hi (both ways) with at least 5 of their 8 neighbours in their own 16-level step.
uint32_t flat_pixels(const GreyCopy& G, int lo, int hi) {
    uint32_t n = 0;
    for (int y = lo; y <= hi; ++y)
        for (int x = lo; x <= hi; ++x) {
            const int step = G.at(x, y) / 16;
            int same = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if ((dx || dy) && G.at(x + dx, y + dy) / 16 == step) ++same;
            if (same >= 5) ++n;
        }
    return n;
}

double caption_density(const GreyCopy& G, int a, int b) {
    uint32_t n = 0;
    for (int y = a; y < b; ++y)
        for (int x = 0; x < 63; ++x)
            if (std::abs(G.at(x, y) - G.at(x + 1, y)) > 96) ++n;
    return static_cast<double>(n) / ((b - a) * 63.0);
}

// Flat rows of a band and the mean distance of their means from the interior mean.
std::pair<uint32_t, double> band(const GreyCopy& G, int first, int last, double m) {
    uint32_t flat = 0;
    double distance = 0;
    for (int y = first; y <= last; ++y) {
        int lo = 255, hi = 0;
        double sum = 0;
        for (int x = 0; x < 64; ++x) {
            lo = std::min(lo, G.at(x, y));
            hi = std::max(hi, G.at(x, y));
            sum += G.at(x, y);
        }
        if (hi - lo <= 6) {
            ++flat;
            distance += std::abs(sum / 64.0 - m);
        }
    }
    return {flat, flat ? distance / flat : 0.0};
}

// The share of pixels in runs of at least 8 identical values, over at most 32 sampled rows.
double run_share(GreyRows& grey) {
    const uint64_t w = grey.width(), h = grey.height();
    if (w < 16 || h < 1) return 0;
    const uint64_t rows = std::min<uint64_t>(h, 32);
    const uint64_t k = std::max<uint64_t>(1, h / rows);
    const uint64_t budget = w * rows;
    uint64_t visited = 0, long_run = 0;
    for (uint64_t y = 0; y < h && visited < budget; y += k) {
        const uint8_t* row = grey.row(static_cast<uint32_t>(y));
        uint64_t start = 0;
        for (uint64_t x = 1; x <= w; ++x)
            if (x == w || row[x] != row[start]) {
                if (x - start >= 8) long_run += x - start;
                start = x;
            }
        visited += w;
    }
    return visited ? static_cast<double>(long_run) / static_cast<double>(visited) : 0.0;
}

// ---- the name -----------------------------------------------------------------------------

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// IMG, a hyphen, an eight-digit date, a hyphen and WA: how a messaging app names what it
// received.
bool received_picture_name(const std::string& lower) {
    for (std::size_t at = lower.find("img-"); at != std::string::npos; at = lower.find("img-", at + 1)) {
        const std::size_t d = at + 4;
        if (d + 10 > lower.size()) continue;
        bool digits = true;
        for (std::size_t i = 0; i < 8; ++i) digits = digits && is_digit(lower[d + i]);
        if (digits && lower[d + 8] == '-' && lower[d + 9] == 'w') return true;
    }
    return false;
}

bool screen_dims(uint32_t w, uint32_t h) {
    static constexpr std::array<std::pair<uint32_t, uint32_t>, 8> kScreens = {
        {{1080, 1920}, {1170, 2532}, {720, 1280}, {750, 1334}, {1440, 3200}, {1080, 2400}, {828, 1792}, {1125, 2436}}};
    if (w == h) return w <= 1080;
    return std::any_of(kScreens.begin(), kScreens.end(), [&](const auto& s) {
        return (s.first == w && s.second == h) || (s.first == h && s.second == w);
    });
}

bool has(const std::vector<std::string>& codes, std::string_view code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool screenshot_side(std::string_view code) {
    return code == "dense_interior_edges" || code == "axis_edges" || code == "pure_runs" ||
           code == "palette_poverty" || code == "screen_dims" || code == "name_screenshot";
}

}  // namespace

std::string_view kind_word(MemeKind kind) {
    switch (kind) {
        case MemeKind::meme: return "meme";
        case MemeKind::screenshot: return "screenshot";
        case MemeKind::unsure: return "unsure";
        case MemeKind::none: break;
    }
    return "";
}

GreyImage grey_version(const umbra::Picture& picture) {
    GreyImage grey;
    if (!well_formed(picture)) return grey;
    grey.width = picture.width;
    grey.height = picture.height;
    if (picture.layout == umbra::PixelLayout::L8) {
        grey.luma = picture.data;
        return grey;
    }
    grey.luma.resize(std::size_t{picture.width} * picture.height);
    const unsigned ch = umbra::channels(picture.layout);
    const std::size_t pixels = grey.luma.size();
    if (umbra::bytes_per_sample(picture.layout) == 1 && ch >= 3) {
        // The weights in ten-thousandths: the same rounding as the real-number sum, exactly.
        lumas(picture.data.data(), grey.luma.data(), pixels, ch);
        return grey;
    }
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::size_t s = i * ch;
        if (ch <= 2) {
            grey.luma[i] = to_byte(sample_at(picture, s));
        } else {
            const double r = sample_at(picture, s), g = sample_at(picture, s + 1), b = sample_at(picture, s + 2);
            grey.luma[i] = to_byte(0.2126 * r + 0.7152 * g + 0.0722 * b);
        }
    }
    return grey;
}

namespace {

// The measures, the grey version's rows taken from `grey` (none: a picture without a grey
// version, every grey measure of an empty picture).
Measures measure_rows(const umbra::Picture& picture, std::optional<GreyRows> grey, const GreyRowFn* each_row = nullptr) {
    Measures m;
    if (auto both = grey ? grey_and_colour_copies(picture, *grey, each_row) : std::nullopt) {
        m.grey64 = std::move(both->first);
        m.rgb32 = std::move(both->second);
    } else {
        m.grey64 = grey ? grey_copy(*grey) : std::vector<uint8_t>(kG * kG, 0);
        m.rgb32 = colour_copy(picture);
        if (grey && each_row)
            for (uint32_t j = 0; j < grey->height(); ++j) (*each_row)(j, grey->row_apart(j));
    }
    const GreyCopy G{m.grey64};

    uint32_t interior = 0;
    for (int y = 12; y <= 50; ++y)
        for (int x = 12; x <= 50; ++x) {
            if (std::abs(G.at(x, y) - G.at(x + 1, y)) > 40) ++interior;
            if (std::abs(G.at(x, y) - G.at(x, y + 1)) > 40) ++interior;
        }
    m.interior_edges = interior / 3042.0;

    for (int y = 1; y <= 62; ++y)
        for (int x = 1; x <= 62; ++x) {
            const int gx = std::abs(G.at(x + 1, y) - G.at(x - 1, y));
            const int gy = std::abs(G.at(x, y + 1) - G.at(x, y - 1));
            const int hi = std::max(gx, gy), lo = std::min(gx, gy);
            if (hi < 49) continue;
            ++m.edge_pixels;
            if (lo <= 0.3 * hi) ++m.axis_edge_pixels;
        }

    uint32_t dark = 0, bright = 0;
    for (uint8_t v : m.grey64) {
        if (v < 56) ++dark;
        if (v > 199) ++bright;
    }
    m.dark_share = dark / 4096.0;
    m.bright_share = bright / 4096.0;

    double sum = 0;
    for (int y = 4; y <= 59; ++y)
        for (int x = 0; x < 64; ++x) sum += G.at(x, y);
    m.interior_mean = sum / 3584.0;
    const auto [top_flat, top_contrast] = band(G, 0, 3, m.interior_mean);
    const auto [bottom_flat, bottom_contrast] = band(G, 60, 63, m.interior_mean);
    m.top_flat_rows = top_flat;
    m.bottom_flat_rows = bottom_flat;
    m.chrome_contrast = std::max(top_contrast, bottom_contrast);

    m.flat_share = flat_pixels(G, 1, 62) / 3844.0;
    m.interior_flat_share = flat_pixels(G, 12, 50) / 1521.0;

    m.caption_top = caption_density(G, 0, 11);
    m.caption_bottom = caption_density(G, 53, 64);
    m.caption_middle = caption_density(G, 19, 44);

    m.run_share = grey ? run_share(*grey) : 0.0;

    std::unordered_set<uint32_t> colours;
    double saturation = 0;
    for (std::size_t i = 0; i < kC * kC; ++i) {
        const uint32_t r = m.rgb32[3 * i], g = m.rgb32[3 * i + 1], b = m.rgb32[3 * i + 2];
        colours.insert(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
        const uint32_t hi = std::max({r, g, b}), lo = std::min({r, g, b});
        if (hi > 0) saturation += static_cast<double>(hi - lo) / hi;
    }
    m.palette = static_cast<uint32_t>(colours.size());
    m.mean_saturation = saturation / (kC * kC);
    return m;
}

}  // namespace

MemeEvidence judge_measures(const Measures& m, uint32_t w, uint32_t h, bool has_camera_exif, std::string_view name,
                            std::string_view extension, const std::optional<TextFacts>& text) {
    MemeEvidence e;
    unsigned sum = 0;
    auto fire = [&](bool test, const char* code, unsigned weight) {
        if (!test) return;
        e.codes.emplace_back(code);
        sum += weight;
    };
    const bool ui_chrome = (m.top_flat_rows >= 2 || m.bottom_flat_rows >= 2) && m.chrome_contrast >= 12;
    const double caption_floor = 3 * std::max(m.caption_middle, 0.005);
    fire(text && text->text_density >= 0.04f && text->word_count >= 10, "text_density", 30);
    fire(!has_camera_exif, "no_exif", 25);
    fire(m.flat_share >= 0.35, "flat_color", 20);
    fire(ui_chrome, "ui_chrome", 20);
    fire(name_hit(name), "name_hit", 15);
    fire(m.caption_top >= caption_floor || m.caption_bottom >= caption_floor, "caption_band", 12);
    fire(m.edge_pixels >= 40 && static_cast<double>(m.axis_edge_pixels) / m.edge_pixels >= 0.72, "axis_edges", 12);
    fire(m.run_share >= 0.3, "pure_runs", 12);
    fire(m.palette < 97, "palette_poverty", 10);
    fire(screen_dims(w, h), "screen_dims", 8);
    fire(extension == "png" && std::max(w, h) > 800, "png_large", 5);
    e.score = static_cast<uint8_t>(std::min(sum, 100u));

    if (has_camera_exif) e.protections.emplace_back("camera_exif");
    if (m.interior_edges < 0.015 && m.interior_flat_share >= 0.3)
        e.protections.emplace_back(m.top_flat_rows >= 2 || m.bottom_flat_rows >= 2 ? "bordered_or_letterboxed"
                                                                                   : "photographic_gradient");
    if (m.bright_share >= 0.65 && m.mean_saturation <= 0.1 && m.dark_share >= 0.02 && m.dark_share <= 0.35 &&
        !ui_chrome)
        e.protections.emplace_back("looks_like_a_document");
    if (std::max(w, h) <= 399) e.protections.emplace_back("not_enough_pixels");

    const bool strong = has(e.codes, "text_density") || has(e.codes, "no_exif");
    int visual = 0;
    for (const char* code : {"name_hit", "ui_chrome", "pure_runs", "flat_color", "axis_edges", "caption_band",
                             "palette_poverty"})
        if (has(e.codes, code)) ++visual;
    e.routable = e.protections.empty() && strong && visual >= 2;
    if (!e.routable) return e;

    if (m.interior_edges >= 0.12) e.kind_codes.emplace_back("dense_interior_edges");
    else if (m.interior_edges < 0.06) e.kind_codes.emplace_back("photo_interior");
    for (const char* code : {"axis_edges", "pure_runs", "palette_poverty", "screen_dims", "caption_band"})
        if (has(e.codes, code)) e.kind_codes.emplace_back(code);
    switch (name_kind(name)) {
        case NameKind::meme: e.kind_codes.emplace_back("name_meme"); break;
        case NameKind::screenshot: e.kind_codes.emplace_back("name_screenshot"); break;
        case NameKind::neither: break;
    }
    unsigned screenshot = 0, meme = 0;
    for (const auto& code : e.kind_codes) (screenshot_side(code) ? screenshot : meme) += kind_code_weight(code);
    if (screenshot >= meme + 2) e.kind = MemeKind::screenshot;
    else if (meme >= screenshot + 2) e.kind = MemeKind::meme;
    else e.kind = MemeKind::unsure;
    return e;
}

Measures measure(const umbra::Picture& picture, const GreyImage& grey) {
    return measure_rows(picture, grey_is_whole(grey) ? std::optional<GreyRows>(GreyRows(grey)) : std::nullopt);
}

Measures measure(const umbra::Picture& picture) {
    if (auto rows = GreyRows::of(picture)) return measure_rows(picture, std::move(rows));
    return measure(picture, grey_version(picture));
}

Measures measure(const umbra::Picture& picture, const GreyRowFn& each_grey_row) {
    if (auto rows = GreyRows::of(picture)) return measure_rows(picture, std::move(rows), &each_grey_row);
    const GreyImage grey = grey_version(picture);
    if (grey_is_whole(grey))
        for (uint32_t j = 0; j < grey.height; ++j) each_grey_row(j, grey.luma.data() + std::size_t{j} * grey.width);
    return measure(picture, grey);
}

MemeEvidence detect_meme(const umbra::Picture& picture, const GreyImage& grey, bool has_camera_exif,
                         std::string_view name, std::string_view extension, const std::optional<TextFacts>& text) {
    return judge_measures(measure(picture, grey), picture.width, picture.height, has_camera_exif, name, extension, text);
}

MemeEvidence detect_meme(const umbra::Picture& picture, bool has_camera_exif, std::string_view name,
                         std::string_view extension, const std::optional<TextFacts>& text) {
    return judge_measures(measure(picture), picture.width, picture.height, has_camera_exif, name, extension, text);
}

MemeEvidence judge_picture(const umbra::Picture& picture, const std::filesystem::path& exif_file,
                           std::string_view name, std::string_view extension, const std::optional<TextFacts>& text) {
    return detect_meme(picture, read_camera_exif(exif_file), name, extension, text);
}

bool read_camera_exif(const std::filesystem::path& file) { return metadata::has_camera_exif(file); }

bool name_hit(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (const char* word : {"meme", "screenshot", "screen_shot", "fb_img", "received_"})
        if (lower.find(word) != std::string::npos) return true;
    return received_picture_name(lower);
}

NameKind name_kind(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (const char* word : {"screenshot", "screen_shot", "screen shot", "scrnshot", "screencap"})
        if (lower.find(word) != std::string::npos) return NameKind::screenshot;
    if (lower.find("meme") != std::string::npos) return NameKind::meme;
    return NameKind::neither;
}

unsigned kind_code_weight(std::string_view code) {
    if (code == "name_meme" || code == "name_screenshot") return 2;
    if (code == "photo_interior" || code == "dense_interior_edges") return 3;
    return 1;
}

std::string reasons_text(const MemeEvidence& e) {
    std::string out;
    auto add = [&](std::string_view prefix, std::string_view item) {
        if (!out.empty()) out += ',';
        out += prefix;
        out += item;
    };
    for (const auto& c : e.codes) add("", c);
    for (const auto& p : e.protections) add("!", p);
    if (e.kind != MemeKind::none) add("#", kind_word(e.kind));
    for (const auto& k : e.kind_codes) add("~", k);
    return out;
}

std::string extension_of(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return ascii_lower(file_name.substr(dot + 1));
}

}  // namespace meme_detector
