// The hash: a 32 × 32 grey grid, the 8 × 8 lowest frequencies of its cosine transform for
// each of the eight orientations, one bit per coefficient above the median, and the smallest
// of the eight results.
#include "umbra/phash.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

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

// Rec. 709 grey of one row of 8-bit RGB, rounded to the nearest whole value.
void grey_row(uint8_t* __restrict out, const uint8_t* __restrict rgb, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t r = rgb[i * 3], g = rgb[i * 3 + 1], b = rgb[i * 3 + 2];
        out[i] = static_cast<uint8_t>((2126 * r + 7152 * g + 722 * b + 5000) / 10000);
    }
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
    std::vector<uint8_t> grey(w);
    for (uint32_t r = 0; r < h; ++r) {
        bool made = false;
        for (int y = 0; y < kGrid; ++y) {
            const Tap& tap = rows[y];
            if (r < static_cast<uint32_t>(tap.first) || r - tap.first >= tap.weights.size()) continue;
            if (!made) {
                grey_row(grey.data(), rgb + static_cast<std::size_t>(r) * w * 3, w);
                made = true;
            }
            add_weighted_row(&mid[static_cast<std::size_t>(y) * w], grey.data(), w, tap.weights[r - tap.first]);
        }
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

// The smallest hash over the grid's eight orientations.
uint64_t hash_of_grid(const Grid& g) {
    constexpr int L = kGrid - 1;
    uint64_t best = UINT64_MAX;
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
        best = std::min(best, hash_of_oriented(t));
    }
    return best;
}

}  // namespace

uint64_t phash_of_luma(std::span<const uint8_t> grey, uint32_t width, uint32_t height) {
    return hash_of_grid(grey_grid(grey, width, height));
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
    return PhashReading{hash_of_grid(grid), spread_of(grid)};
}

uint64_t phash_of_image(const Picture& picture) { return read_phash_of_image(picture).hash; }

}  // namespace umbra
