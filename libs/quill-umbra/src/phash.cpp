// The hash: a 32 × 32 grey grid, the 8 × 8 lowest frequencies of its cosine transform for
// each of the eight orientations, one bit per coefficient above the median, and the smallest
// of the eight results.
#include "umbra/phash.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define UMBRA_PHASH_AVX2 1
#endif

namespace umbra {

namespace {

constexpr int kGrid = 32;
constexpr int kLow = 8;

using Grid = std::array<std::array<double, kGrid>, kGrid>;

// C(k, n) = cos(π · k · (2n + 1) / 64), unnormalised; only k < 8 is ever used.
const std::array<std::array<double, kGrid>, kLow>& cosines() {
    static const auto table = [] {
        std::array<std::array<double, kGrid>, kLow> t{};
        for (int k = 0; k < kLow; ++k)
            for (int n = 0; n < kGrid; ++n) t[k][n] = std::cos(std::numbers::pi * k * (2 * n + 1) / 64.0);
        return t;
    }();
    return table;
}

// One pass of the triangle filter from `n` samples to 32: for each output sample its source
// range and normalised weights.
struct Tap {
    int first = 0;
    std::vector<float> weights;
};
std::array<Tap, kGrid> triangle_taps(uint32_t n) {
    std::array<Tap, kGrid> taps;
    const double ratio = static_cast<double>(n) / kGrid;
    const double scale = std::max(ratio, 1.0);
    for (int y = 0; y < kGrid; ++y) {
        const double centre = (y + 0.5) * ratio;
        int64_t first = static_cast<int64_t>(std::floor(centre - scale));
        first = std::clamp<int64_t>(first, 0, static_cast<int64_t>(n) - 1);
        int64_t end = static_cast<int64_t>(std::ceil(centre + scale));
        end = std::clamp<int64_t>(end, first + 1, static_cast<int64_t>(n));
        Tap& tap = taps[y];
        tap.first = static_cast<int>(first);
        float sum = 0;
        for (int64_t i = first; i < end; ++i) {
            const double w = std::max(0.0, 1.0 - std::abs((static_cast<double>(i) - (centre - 0.5)) / scale));
            tap.weights.push_back(static_cast<float>(w));
            sum += static_cast<float>(w);
        }
        if (sum > 0)
            for (float& w : tap.weights) w /= sum;
    }
    return taps;
}

// acc[x] += weight · src[x] for x < n. Whole blocks of 16 let the compiler do each block in
// vector registers; every element still takes exactly the same single-precision product and
// sum as one at a time, so the results are the same to the bit.
void add_weighted_row(float* __restrict acc, const uint8_t* __restrict src, std::size_t n, float weight) {
    std::size_t x = 0;
    for (; x + 16 <= n; x += 16)
        for (std::size_t j = 0; j < 16; ++j) acc[x + j] += weight * static_cast<float>(src[x + j]);
    for (; x < n; ++x) acc[x] += weight * static_cast<float>(src[x]);
}

// Rec. 709 grey of one 8-bit RGB pixel, rounded to the nearest whole value.
inline uint8_t grey_of(const uint8_t* rgb) {
    const uint32_t r = rgb[0], g = rgb[1], b = rgb[2];
    return static_cast<uint8_t>((2126 * r + 7152 * g + 722 * b + 5000) / 10000);
}

void grey_row_scalar(uint8_t* __restrict out, const uint8_t* __restrict rgb, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = grey_of(rgb + i * 3);
}

#ifdef UMBRA_PHASH_AVX2

bool has_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

// The grey of the eight RGB pixels at `rgb`, one per lane, exactly grey_of's as a float: the
// weighted sum by pairs of 16-bit products (every term and sum a whole number well inside 32
// bits), then the division by 10000 as floor(n · fl(1/10000)) in single precision. That is
// exact for every sum there is: n < 2^22 converts exactly; n just below a multiple of 10000
// lies 10^-4 or more below the next whole value, far more than the product's rounding; and at
// a multiple 10000·k the product k·(1 - 2.5·10^-8) rounds to k itself, the step 2.5·10^-8·k
// being under half the float spacing below k (at least 2^-25·k). The test of every colour
// shows it. Reads the 24 bytes and none beyond them.
__attribute__((target("avx2"))) inline __m256 grey8_avx2(const uint8_t* rgb) {
    // Pixels 0-3 in the low half (bytes 0-11 of a load from byte 0), pixels 4-7 in the high
    // half (bytes 4-15 of a load from byte 8).
    const __m256i px =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 8)), 1);
    // Each lane: red in its low 16 bits, green in its high 16; blue low and a 1 high.
    const __m256i rg_order = _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1,  //
                                              4, -1, 5, -1, 7, -1, 8, -1, 10, -1, 11, -1, 13, -1, 14, -1);
    const __m256i b_order = _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1,  //
                                             6, -1, -1, -1, 9, -1, -1, -1, 12, -1, -1, -1, 15, -1, -1, -1);
    const __m256i rg = _mm256_shuffle_epi8(px, rg_order);
    const __m256i b1 = _mm256_or_si256(_mm256_shuffle_epi8(px, b_order), _mm256_set1_epi32(1 << 16));
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(rg, _mm256_set1_epi32(7152 << 16 | 2126)),
                                         _mm256_madd_epi16(b1, _mm256_set1_epi32(5000 << 16 | 722)));
    return _mm256_floor_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sum), _mm256_set1_ps(1.0f / 10000.0f)));
}

__attribute__((target("avx2"))) void grey_row_avx2(uint8_t* __restrict out, const uint8_t* __restrict rgb,
                                                   std::size_t n) {
    const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                               0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i q = _mm256_shuffle_epi8(_mm256_cvttps_epi32(grey8_avx2(rgb + i * 3)), low_bytes);
        const auto lo = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(q)));
        const auto hi = static_cast<uint32_t>(_mm256_extract_epi32(q, 4));
        std::memcpy(out + i, &lo, 4);
        std::memcpy(out + i + 4, &hi, 4);
    }
    grey_row_scalar(out + i, rgb + i * 3, n - i);
}

// a[0..8) += w · g, one multiply and one add per element.
__attribute__((target("avx2"))) inline void add(float* a, __m256 w, __m256 g) {
    _mm256_storeu_ps(a, _mm256_add_ps(_mm256_loadu_ps(a), _mm256_mul_ps(w, g)));
}

// acc[k][x] += weight[k] · grey(x) for every k < count and x < n: one source row of the
// vertical pass made grey and added to each grid row that takes it, the grey never leaving
// the registers. Each element's product and sum are the single-precision ones of
// add_weighted_row, one multiply and one add.
__attribute__((target("avx2"))) void add_grey_rows_avx2(float* const* acc, const float* weight, int count,
                                                        const uint8_t* rgb, std::size_t n) {
    std::size_t i = 0;
    if (count == 2) {
        // Nearly every source row of a camera picture lies under two grid rows.
        float* const a0 = acc[0];
        float* const a1 = acc[1];
        const __m256 w0 = _mm256_set1_ps(weight[0]), w1 = _mm256_set1_ps(weight[1]);
        for (; i + 16 <= n; i += 16) {
            const __m256 g = grey8_avx2(rgb + i * 3);
            const __m256 h = grey8_avx2(rgb + i * 3 + 24);
            add(a0 + i, w0, g);
            add(a0 + i + 8, w0, h);
            add(a1 + i, w1, g);
            add(a1 + i + 8, w1, h);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 g = grey8_avx2(rgb + i * 3);
        for (int k = 0; k < count; ++k) add(acc[k] + i, _mm256_set1_ps(weight[k]), g);
    }
    for (; i < n; ++i) {
        const auto g = static_cast<float>(grey_of(rgb + i * 3));
        for (int k = 0; k < count; ++k) acc[k][i] += weight[k] * g;
    }
}

#endif

// Rec. 709 grey of one row of 8-bit RGB, rounded to the nearest whole value.
void grey_row(uint8_t* __restrict out, const uint8_t* __restrict rgb, std::size_t n) {
#ifdef UMBRA_PHASH_AVX2
    if (has_avx2()) return grey_row_avx2(out, rgb, n);
#endif
    grey_row_scalar(out, rgb, n);
}

// The horizontal half of the resample: 32 rows of w columns to the 32 × 32 grid.
Grid columns_to_grid(const std::vector<float>& mid, uint32_t w) {
    Grid g{};
    const auto cols = triangle_taps(w);
    for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) {
            const Tap& tap = cols[x];
            float acc = 0;
            for (std::size_t k = 0; k < tap.weights.size(); ++k)
                acc += tap.weights[k] * mid[static_cast<std::size_t>(y) * w + tap.first + k];
            g[y][x] = std::clamp(std::round(static_cast<double>(acc)), 0.0, 255.0);
        }
    }
    return g;
}

// grey_grid of the grey of an 8-bit RGB picture (w × h, any size but 32 × 32), without the
// grey picture: each source row is turned grey once, when the vertical pass reaches it, and
// added to every grid row whose filter covers it. Grid rows take their source rows in the
// same order as grey_grid takes them, so every sum is the same to the bit.
Grid grey_grid_of_rgb(const uint8_t* rgb, uint32_t w, uint32_t h) {
    const auto rows = triangle_taps(h);
    std::vector<float> mid(static_cast<std::size_t>(kGrid) * w, 0.0f);
    std::vector<uint8_t> grey;
    std::array<float*, kGrid> acc{};
    std::array<float, kGrid> weight{};
    for (uint32_t r = 0; r < h; ++r) {
        int count = 0;
        for (int y = 0; y < kGrid; ++y) {
            const Tap& tap = rows[y];
            if (r < static_cast<uint32_t>(tap.first) || r - tap.first >= tap.weights.size()) continue;
            acc[count] = &mid[static_cast<std::size_t>(y) * w];
            weight[count] = tap.weights[r - tap.first];
            ++count;
        }
        if (count == 0) continue;
        const uint8_t* const src = rgb + static_cast<std::size_t>(r) * w * 3;
#ifdef UMBRA_PHASH_AVX2
        if (has_avx2()) {
            add_grey_rows_avx2(acc.data(), weight.data(), count, src, w);
            continue;
        }
#endif
        grey.resize(w);
        grey_row(grey.data(), src, w);
        for (int k = 0; k < count; ++k) add_weighted_row(acc[k], grey.data(), w, weight[k]);
    }
    return columns_to_grid(mid, w);
}

Grid grey_grid(std::span<const uint8_t> grey, uint32_t w, uint32_t h) {
    Grid g{};
    if (w == 0 || h == 0 || grey.size() < static_cast<std::size_t>(w) * h) return g;
    if (w == kGrid && h == kGrid) {
        for (int y = 0; y < kGrid; ++y)
            for (int x = 0; x < kGrid; ++x) g[y][x] = grey[static_cast<std::size_t>(y) * kGrid + x];
        return g;
    }
    // Vertically first (h rows to 32), then horizontally (w columns to 32), in single precision.
    // Each output row sums its source rows in order, a whole row at a time: the same sums as
    // one column at a time, term by term, but read along the rows the way memory lies.
    const auto rows = triangle_taps(h);
    std::vector<float> mid(static_cast<std::size_t>(kGrid) * w, 0.0f);
    for (int y = 0; y < kGrid; ++y) {
        const Tap& tap = rows[y];
        float* acc = &mid[static_cast<std::size_t>(y) * w];
        for (std::size_t k = 0; k < tap.weights.size(); ++k)
            add_weighted_row(acc, &grey[(tap.first + k) * static_cast<std::size_t>(w)], w, tap.weights[k]);
    }
    return columns_to_grid(mid, w);
}

uint64_t hash_of_oriented(const Grid& t) {
    const auto& c = cosines();
    std::array<std::array<double, kLow>, kGrid> r{};
    for (int i = 0; i < kGrid; ++i)
        for (int v = 0; v < kLow; ++v) {
            double acc = 0;
            for (int x = 0; x < kGrid; ++x) acc += t[i][x] * c[v][x];
            r[i][v] = acc;
        }
    std::array<double, kLow * kLow> f{};
    for (int u = 0; u < kLow; ++u)
        for (int v = 0; v < kLow; ++v) {
            double acc = 0;
            for (int i = 0; i < kGrid; ++i) acc += c[u][i] * r[i][v];
            f[u * kLow + v] = acc;
        }
    std::array<double, 63> rest{};
    std::copy(f.begin() + 1, f.end(), rest.begin());
    std::nth_element(rest.begin(), rest.begin() + 31, rest.end());
    const double median = rest[31];
    uint64_t hash = 0;
    for (int k = 1; k < 64; ++k)
        if (f[k] > median) hash |= uint64_t{1} << (63 - k);
    return hash;
}

// The hashes of the grid's eight orientations.
OrientationHashes hashes_of_grid(const Grid& g) {
    constexpr int L = kGrid - 1;
    OrientationHashes out{};
    for (int o = 0; o < 8; ++o) {
        Grid t{};
        for (int y = 0; y < kGrid; ++y)
            for (int x = 0; x < kGrid; ++x) {
                switch (o) {
                    case 0: t[y][x] = g[y][x]; break;
                    case 1: t[y][x] = g[y][L - x]; break;
                    case 2: t[y][x] = g[L - y][x]; break;
                    case 3: t[y][x] = g[L - y][L - x]; break;
                    case 4: t[y][x] = g[x][y]; break;
                    case 5: t[y][x] = g[L - x][L - y]; break;
                    case 6: t[y][x] = g[x][L - y]; break;
                    default: t[y][x] = g[L - x][y]; break;
                }
            }
        out[o] = hash_of_oriented(t);
    }
    return out;
}

uint64_t smallest(const OrientationHashes& hashes) { return *std::min_element(hashes.begin(), hashes.end()); }

}  // namespace

void rec709_grey(std::span<const uint8_t> rgb, std::span<uint8_t> grey) {
    grey_row(grey.data(), rgb.data(), std::min(rgb.size() / 3, grey.size()));
}

OrientationHashes orientation_hashes_of_luma(std::span<const uint8_t> grey, uint32_t width, uint32_t height) {
    return hashes_of_grid(grey_grid(grey, width, height));
}

uint64_t phash_of_luma(std::span<const uint8_t> grey, uint32_t width, uint32_t height) {
    return smallest(orientation_hashes_of_luma(grey, width, height));
}

namespace {

double spread_of(const Grid& g) {
    double low = 255, high = 0;
    for (const auto& row : g)
        for (double v : row) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
    return high >= low ? high - low : 0;
}

}  // namespace

PhashReading read_phash_of_image(const Picture& picture) {
    // An 8-bit RGB picture is read where it lies; only other layouts are reduced first.
    Picture reduced;
    if (picture.layout != PixelLayout::Rgb8) reduced = to_rgb8(picture);
    const Picture& rgb = picture.layout == PixelLayout::Rgb8 ? picture : reduced;
    const std::size_t n = static_cast<std::size_t>(rgb.width) * rgb.height;
    Grid grid{};
    if (n == 0 || rgb.data.size() < n * 3) {
        grid = grey_grid({}, 0, 0);
    } else if (rgb.width != kGrid || rgb.height != kGrid) {
        grid = grey_grid_of_rgb(rgb.data.data(), rgb.width, rgb.height);
    } else {
        // Already the grid's size: its grey is the grid itself.
        std::vector<uint8_t> grey(n);
        grey_row(grey.data(), rgb.data.data(), n);
        grid = grey_grid(grey, rgb.width, rgb.height);
    }
    const OrientationHashes orientations = hashes_of_grid(grid);
    return PhashReading{smallest(orientations), spread_of(grid), orientations};
}

uint64_t phash_of_image(const Picture& picture) { return read_phash_of_image(picture).hash; }

// The vertical pass of grey_grid, each row added into every grid row whose filter covers it as
// it comes: every grid row takes its rows in their order, as grey_grid adds them, so every sum
// is the same to the bit. (A grid-sized picture, which grey_grid takes as its own grid, gives
// the same: its filter weighs each row 1 and its neighbours 0.)
struct PhashOfRows::State {
    uint32_t width = 0, height = 0;
    std::array<Tap, kGrid> rows;
    std::vector<float> mid;
};

PhashOfRows::PhashOfRows(uint32_t width, uint32_t height) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.width = width;
    s.height = height;
    if (width == 0 || height == 0) return;
    s.rows = triangle_taps(height);
    s.mid.assign(static_cast<std::size_t>(kGrid) * width, 0.0f);
}

PhashOfRows::~PhashOfRows() = default;
PhashOfRows::PhashOfRows(PhashOfRows&&) noexcept = default;
PhashOfRows& PhashOfRows::operator=(PhashOfRows&&) noexcept = default;

void PhashOfRows::add(uint32_t y, const uint8_t* grey) {
    State& s = *state_;
    if (y >= s.height || s.width == 0) return;
    for (int g = 0; g < kGrid; ++g) {
        const Tap& tap = s.rows[g];
        if (y < static_cast<uint32_t>(tap.first) || y - tap.first >= tap.weights.size()) continue;
        add_weighted_row(&s.mid[static_cast<std::size_t>(g) * s.width], grey, s.width, tap.weights[y - tap.first]);
    }
}

PhashReading PhashOfRows::finish() {
    State& s = *state_;
    const Grid grid = s.mid.empty() ? grey_grid({}, 0, 0) : columns_to_grid(s.mid, s.width);
    const OrientationHashes orientations = hashes_of_grid(grid);
    return PhashReading{smallest(orientations), spread_of(grid), orientations};
}

}  // namespace umbra
