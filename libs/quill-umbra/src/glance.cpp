#include "umbra/glance.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <iterator>
#include <optional>
#include <utility>

#include "umbra/colormanage.h"

namespace umbra {

namespace {

// Re-encoding (down to quality 35), resizing and the thumbnail's own JPEG move a view's grey
// values by about a quarter of a level on the whole and under one in its worst block; a copy
// brightened by 4 % lifts every mid grey by four or five, and a person standing one percent
// of the width further along moves a block by five or more.
constexpr double kSameMean = 1.0;     // mean absolute difference, levels
constexpr double kSameOffset = 0.8;   // |mean signed difference|: a lift of every level
constexpr double kSameBlock = 2.5;    // worst block's mean absolute difference
// After the tones of one are mapped onto the other's (any curve that keeps their order).
constexpr double kToneMean = 1.0;
constexpr double kToneBlock = 2.5;

// Blocks an eighth of the view's width a side (at least one value).
uint32_t block_side(uint32_t width) { return std::max<uint32_t>(1, width / 8); }

struct Stats {
    double mean_abs = 255, mean_signed = 255, worst_block = 255;
};

// One side of an exact area reduction: for each of `out` samples, the source samples it
// covers and how much of each.
struct Tap {
    uint32_t first = 0;
    std::vector<float> weights;
};
std::vector<Tap> area_taps(uint32_t in, uint32_t out) {
    std::vector<Tap> taps(out);
    const double ratio = static_cast<double>(in) / out;
    for (uint32_t o = 0; o < out; ++o) {
        const double lo = o * ratio, hi = (o + 1) * ratio;
        Tap& t = taps[o];
        t.first = static_cast<uint32_t>(std::floor(lo));
        const uint32_t last = std::min<uint32_t>(in - 1, static_cast<uint32_t>(std::ceil(hi)) - 1);
        for (uint32_t i = t.first; i <= last; ++i) {
            const double cover = std::min<double>(hi, i + 1) - std::max<double>(lo, i);
            t.weights.push_back(static_cast<float>(std::max(0.0, cover) / ratio));
        }
    }
    return taps;
}

Glance reduce(const std::vector<float>& grey, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh) {
    const auto tx = area_taps(w, ow), ty = area_taps(h, oh);
    std::vector<float> rows(std::size_t{ow} * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < ow; ++x) {
            float s = 0;
            const Tap& t = tx[x];
            for (std::size_t k = 0; k < t.weights.size(); ++k) s += t.weights[k] * grey[std::size_t{y} * w + t.first + k];
            rows[std::size_t{y} * ow + x] = s;
        }
    Glance g;
    g.width = ow;
    g.height = oh;
    g.grey.assign(std::size_t{ow} * oh, 0.f);
    for (uint32_t y = 0; y < oh; ++y) {
        const Tap& t = ty[y];
        for (uint32_t x = 0; x < ow; ++x) {
            float s = 0;
            for (std::size_t k = 0; k < t.weights.size(); ++k) s += t.weights[k] * rows[(t.first + k) * ow + x];
            g.grey[std::size_t{y} * ow + x] = s;
        }
    }
    return g;
}

// The value at (x, y) in the view's own pixel units (centres at i + 0.5), bilinear, edges held.
float sample(const Glance& g, double x, double y) {
    const double fx = std::clamp(x - 0.5, 0.0, static_cast<double>(g.width - 1));
    const double fy = std::clamp(y - 0.5, 0.0, static_cast<double>(g.height - 1));
    const uint32_t x0 = static_cast<uint32_t>(fx), y0 = static_cast<uint32_t>(fy);
    const uint32_t x1 = std::min(x0 + 1, g.width - 1), y1 = std::min(y0 + 1, g.height - 1);
    const double ax = fx - x0, ay = fy - y0;
    const auto at = [&](uint32_t xx, uint32_t yy) { return static_cast<double>(g.grey[std::size_t{yy} * g.width + xx]); };
    const double top = at(x0, y0) * (1 - ax) + at(x1, y0) * ax;
    const double bottom = at(x0, y1) * (1 - ax) + at(x1, y1) * ax;
    return static_cast<float>(top * (1 - ay) + bottom * ay);
}

// `b` laid over `a`'s grid: b's window [x0, x0 + sx) × [y0, y0 + sy) (shares of b's sides)
// stretched over the whole of a.
std::vector<float> laid_over(const Glance& a, const Glance& b, double x0 = 0, double y0 = 0, double sx = 1,
                             double sy = 1) {
    std::vector<float> out(a.grey.size());
    for (uint32_t y = 0; y < a.height; ++y) {
        const double by = (y0 + sy * (y + 0.5) / a.height) * b.height;
        for (uint32_t x = 0; x < a.width; ++x) {
            const double bx = (x0 + sx * (x + 0.5) / a.width) * b.width;
            out[std::size_t{y} * a.width + x] = sample(b, bx, by);
        }
    }
    return out;
}

Stats stats_of(const Glance& a, const std::vector<float>& b) {
    const uint32_t side = block_side(a.width);
    const uint32_t bw = (a.width + side - 1) / side, bh = (a.height + side - 1) / side;
    std::vector<double> block_sum(std::size_t{bw} * bh, 0), block_n(std::size_t{bw} * bh, 0);
    double abs_sum = 0, signed_sum = 0;
    for (uint32_t y = 0; y < a.height; ++y)
        for (uint32_t x = 0; x < a.width; ++x) {
            const std::size_t i = std::size_t{y} * a.width + x;
            const double d = static_cast<double>(b[i]) - a.grey[i];
            abs_sum += std::abs(d);
            signed_sum += d;
            const std::size_t k = std::size_t{y / side} * bw + x / side;
            block_sum[k] += std::abs(d);
            block_n[k] += 1;
        }
    Stats s;
    const double n = static_cast<double>(a.grey.size());
    s.mean_abs = abs_sum / n;
    s.mean_signed = signed_sum / n;
    s.worst_block = 0;
    for (std::size_t k = 0; k < block_sum.size(); ++k)
        // A block cut short at the edge counts only when it holds at least half a block.
        if (block_n[k] * 2 >= static_cast<double>(side) * side) s.worst_block = std::max(s.worst_block, block_sum[k] / block_n[k]);
    return s;
}

// `b`'s values put through the tone curve that best carries them onto `a`'s: for each of 32
// bands of b's grey, the mean of a where b lies in it, joined linearly between bands and kept
// rising (a tone edit keeps the order of greys).
std::vector<float> tones_matched(const Glance& a, const std::vector<float>& b) {
    constexpr int kBands = 32;
    std::array<double, kBands> sum{}, count{};
    for (std::size_t i = 0; i < b.size(); ++i) {
        const int k = std::clamp(static_cast<int>(b[i] / 256.0 * kBands), 0, kBands - 1);
        sum[k] += a.grey[i];
        count[k] += 1;
    }
    std::array<double, kBands> level{};
    std::array<bool, kBands> known{};
    for (int k = 0; k < kBands; ++k)
        if (count[k] > 0) {
            level[k] = sum[k] / count[k];
            known[k] = true;
        }
    // Bands no value fell in take their neighbours' levels; then the curve is kept rising.
    for (int k = 0; k < kBands; ++k)
        if (!known[k]) {
            int lo = k - 1, hi = k + 1;
            while (lo >= 0 && !known[lo]) --lo;
            while (hi < kBands && !known[hi]) ++hi;
            if (lo < 0 && hi >= kBands) return b;
            level[k] = lo < 0 ? level[hi] : hi >= kBands ? level[lo] : level[lo] + (level[hi] - level[lo]) * (k - lo) / (hi - lo);
        }
    for (int k = 1; k < kBands; ++k) level[k] = std::max(level[k], level[k - 1]);
    std::vector<float> out(b.size());
    const double band = 256.0 / kBands;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double pos = std::clamp(b[i] / band - 0.5, 0.0, static_cast<double>(kBands - 1));
        const int k = static_cast<int>(pos);
        const int k1 = std::min(k + 1, kBands - 1);
        const double f = pos - k;
        out[i] = static_cast<float>(level[k] * (1 - f) + level[k1] * f);
    }
    return out;
}

bool shapes_agree(const Glance& a, const Glance& b, double tolerance) {
    const double ra = static_cast<double>(a.width) / a.height, rb = static_cast<double>(b.width) / b.height;
    return std::abs(ra - rb) <= tolerance * ra;
}

GlanceComparison verdict(Likeness likeness, Change change, const Stats& s) {
    return GlanceComparison{likeness, change, s.mean_abs, s.worst_block};
}

bool same(const Stats& s) {
    return s.mean_abs <= kSameMean && std::abs(s.mean_signed) <= kSameOffset && s.worst_block <= kSameBlock;
}
bool same_but_tones(const Stats& s) { return s.mean_abs <= kToneMean && s.worst_block <= kToneBlock; }

// `part` laid over a window of `whole`: the window's left and top and its sides, as shares of
// whole's, with the window's shape the part's.
struct Window {
    double x0 = 0, y0 = 0, sx = 1, sy = 1;
};

// Where one sampled value of `part` falls on one side of `whole` for a window: the two
// neighbouring values of whole there and the weight of the second, as the bilinear sample
// reads them (edges held).
struct Between {
    uint32_t first = 0, second = 0;
    double weight = 0, rest = 1;
};

// The taps of every third value of `part` along one side (from the second on), for a window
// starting at `start` that covers `share` of whole's side.
void side_taps(uint32_t part_side, uint32_t whole_side, double start, double share, std::vector<Between>& out) {
    out.clear();
    for (uint32_t i = 1; i < part_side; i += 3) {
        const double at = (start + share * (i + 0.5) / part_side) * whole_side;
        const double f = std::clamp(at - 0.5, 0.0, static_cast<double>(whole_side - 1));
        Between t;
        t.first = static_cast<uint32_t>(f);
        t.second = std::min(t.first + 1, whole_side - 1);
        t.weight = f - t.first;
        t.rest = 1 - t.weight;
        out.push_back(t);
    }
}

// Every row of `whole` read at a window's sampled columns, each value as the bilinear sample
// mixes its two neighbours along the row: rows × columns, row after row. A window's sampled
// values are then two of these mixed down the column, and every window at the same left
// edge and size shares them.
void rows_at_columns(const Glance& whole, const std::vector<Between>& columns, std::vector<double>& out) {
    out.resize(std::size_t{whole.height} * columns.size());
    double* to = out.data();
    for (uint32_t y = 0; y < whole.height; ++y) {
        const float* row = whole.grey.data() + std::size_t{y} * whole.width;
        for (const Between& c : columns)
            *to++ = static_cast<double>(row[c.first]) * c.rest + static_cast<double>(row[c.second]) * c.weight;
    }
}

// The rough mismatch of `part` over a window of `whole`, on every third value each way, given
// whole's rows at the window's columns and the window's row taps: the mean absolute
// difference, or none once the sum so far shows it cannot come under `beat` (the values only
// add up, so the mean of the whole could not either).
std::optional<double> rough_mismatch(const Glance& part, const std::vector<double>& across, std::size_t columns,
                                     const std::vector<Between>& rows, double beat) {
    const std::size_t n = columns * rows.size();
    if (n == 0) return 255.0;
    // A margin far above the rounding of the sum's division, so a window given up on could
    // never have been the better one.
    const double limit = beat * static_cast<double>(n) * (1 + 1e-9);
    double sum = 0;
    uint32_t y = 1;
    for (const Between& r : rows) {
        const double* top = across.data() + r.first * columns;
        const double* bottom = across.data() + r.second * columns;
        const float* mine = part.grey.data() + std::size_t{y} * part.width + 1;
        for (std::size_t c = 0; c < columns; ++c) {
            const float value = static_cast<float>(top[c] * r.rest + bottom[c] * r.weight);
            sum += std::abs(static_cast<double>(value) - mine[3 * c]);
        }
        if (sum > limit) return std::nullopt;
        y += 3;
    }
    return sum / static_cast<double>(n);
}

// Whether `part` is `whole` cut down by a few percent (the window's side from 98 % down to
// 85 % of the whole's), anywhere in it: the best window is found on a rough grid of places
// and sizes, then looked at in full. What windows share is worked out once (each size's
// column and row taps, whole's rows at each left edge's columns), and a window is left as
// soon as it is plainly worse than the best so far.
std::optional<Stats> as_crop(const Glance& whole, const Glance& part) {
    const double rw = static_cast<double>(whole.width) / whole.height;
    const double rp = static_cast<double>(part.width) / part.height;
    std::optional<Window> best;
    double best_rough = std::numeric_limits<double>::infinity();
    constexpr double kStep = 1.0 / 160;
    std::vector<double> lefts, tops;
    std::vector<Between> columns;
    std::vector<std::vector<double>> across_at;
    std::vector<std::vector<Between>> rows_at;
    for (int k = 98; k >= 85; --k) {
        Window w;
        w.sx = k / 100.0;
        w.sy = w.sx * rw / rp;
        if (w.sy > 1.0) {
            w.sy = k / 100.0;
            w.sx = w.sy * rp / rw;
        }
        if (w.sx > 1.0 || w.sy > 1.0 || w.sx < 0.8 || w.sy < 0.8) continue;
        // The places along each side, stepped as the rough grid steps them.
        lefts.clear();
        tops.clear();
        for (double x0 = 0; x0 <= 1 - w.sx + 1e-9; x0 += kStep) lefts.push_back(x0);
        for (double y0 = 0; y0 <= 1 - w.sy + 1e-9; y0 += kStep) tops.push_back(y0);
        across_at.resize(lefts.size());
        std::size_t width = 0;
        for (std::size_t i = 0; i < lefts.size(); ++i) {
            side_taps(part.width, whole.width, lefts[i], w.sx, columns);
            width = columns.size();
            rows_at_columns(whole, columns, across_at[i]);
        }
        rows_at.resize(tops.size());
        for (std::size_t j = 0; j < tops.size(); ++j) side_taps(part.height, whole.height, tops[j], w.sy, rows_at[j]);
        for (std::size_t j = 0; j < tops.size(); ++j)
            for (std::size_t i = 0; i < lefts.size(); ++i) {
                const auto m = rough_mismatch(part, across_at[i], width, rows_at[j], best_rough);
                if (m && *m < best_rough) {
                    best_rough = *m;
                    w.x0 = lefts[i];
                    w.y0 = tops[j];
                    best = w;
                }
            }
    }
    // Far from the same photograph anywhere: not worth looking at in full.
    if (!best || best_rough > 4 * kSameMean) return std::nullopt;
    return stats_of(part, laid_over(part, whole, best->x0, best->y0, best->sx, best->sy));
}

}  // namespace

Glance glance_of(const Picture& upright) {
    if (upright.width == 0 || upright.height == 0) return {};
    const Picture rgb = upright.layout == PixelLayout::Rgb8 ? Picture{} : to_rgb8(upright);
    const Picture& p = upright.layout == PixelLayout::Rgb8 ? upright : rgb;
    const std::size_t n = std::size_t{p.width} * p.height;
    if (p.data.size() < n * 3) return {};
    std::vector<float> grey(n);
    for (std::size_t i = 0; i < n; ++i)
        grey[i] = 0.2126f * p.data[3 * i] + 0.7152f * p.data[3 * i + 1] + 0.0722f * p.data[3 * i + 2];
    const uint32_t longest = std::max(p.width, p.height);
    if (longest <= kGlanceBox) {
        Glance g;
        g.width = p.width;
        g.height = p.height;
        g.grey = std::move(grey);
        return g;
    }
    const double scale = static_cast<double>(kGlanceBox) / longest;
    const uint32_t ow = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(p.width * scale)));
    const uint32_t oh = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(p.height * scale)));
    return reduce(grey, p.width, p.height, ow, oh);
}

Glance orient_glance(const Glance& g, uint32_t orientation) {
    if (g.empty() || orientation < 2 || orientation > 8) return g;
    const bool quarter = orientation >= 5;
    Glance out;
    out.width = quarter ? g.height : g.width;
    out.height = quarter ? g.width : g.height;
    out.grey.resize(g.grey.size());
    const uint32_t W = g.width, H = g.height;
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x) {
            uint32_t sx = x, sy = y;
            switch (orientation) {
                case 2: sx = W - 1 - x; sy = y; break;
                case 3: sx = W - 1 - x; sy = H - 1 - y; break;
                case 4: sx = x; sy = H - 1 - y; break;
                case 5: sx = y; sy = x; break;                   // transpose
                case 6: sx = y; sy = H - 1 - x; break;           // 90° clockwise
                case 7: sx = W - 1 - y; sy = H - 1 - x; break;   // transverse
                case 8: sx = W - 1 - y; sy = x; break;           // 270° clockwise
                default: break;
            }
            out.grey[std::size_t{y} * out.width + x] = g.grey[std::size_t{sy} * W + sx];
        }
    return out;
}

GlanceComparison compare_glances(const Glance& a, const Glance& b) {
    if (a.empty() || b.empty()) return {};
    Stats closest;
    // As shown: the same shape, b laid over a's grid.
    if (shapes_agree(a, b, 0.03)) {
        const auto over = laid_over(a, b);
        const Stats s = stats_of(a, over);
        if (same(s)) return verdict(Likeness::Same, Change::None, s);
        const Stats t = stats_of(a, tones_matched(a, over));
        if (same_but_tones(t)) return verdict(Likeness::Changed, Change::Tones, t);
        closest = s;
    }
    // A crop of the other, either way round, as it is shown.
    for (const auto& [whole, part] : {std::pair{&a, &b}, std::pair{&b, &a}})
        if (const auto s = as_crop(*whole, *part); s && same_but_tones(*s))
            return verdict(Likeness::Changed, Change::Cropped, *s);
    // Turned or mirrored.
    for (uint32_t o = 2; o <= 8; ++o) {
        const Glance turned = orient_glance(b, o);
        if (!shapes_agree(a, turned, 0.03)) continue;
        const auto over = laid_over(a, turned);
        const Stats s = stats_of(a, over);
        if (same(s)) return verdict(Likeness::Changed, Change::Turned, s);
        const Stats t = stats_of(a, tones_matched(a, over));
        if (same_but_tones(t)) return verdict(Likeness::Changed, Change::Turned, t);
    }
    return verdict(Likeness::Different, Change::None, closest);
}

Looks looks_of(const Picture& upright) {
    Looks l;
    l.shown = glance_of(upright);
    if (l.shown.empty()) return l;
    // The note EXIF gives a camera's Adobe RGB ("2"): the conversion the picture's own
    // thumbnail would have had.
    l.read_as_adobe = glance_of(colormanage::convert_to_srgb(to_rgb8(upright), std::nullopt, "2"));
    return l;
}

GlanceComparison compare_looks(const Looks& a, const Looks& b) {
    GlanceComparison best = compare_glances(a.shown, b.shown);
    if (best.likeness == Likeness::Same) return best;
    for (const auto& [x, y] : {std::pair{&a.read_as_adobe, &b.shown}, std::pair{&a.shown, &b.read_as_adobe}}) {
        if (x->empty() || y->empty()) continue;
        const GlanceComparison c = compare_glances(*x, *y);
        if (static_cast<int>(c.likeness) < static_cast<int>(best.likeness)) best = c;
        if (best.likeness == Likeness::Same) break;
    }
    return best;
}

namespace {

// How far the larger's own loss may fall below the smaller's before the larger counts as
// holding its own detail, and below which it counts as an enlargement, for copies at 80 % of
// the larger's sides. Measured on camera frames and libvips copies of them: a true reduction to
// 80 % leaves the larger losing 1.1 to 4.6 times what the smaller loses; an upscale by 1.25
// (Lanczos, bicubic or linear) 0.13 to 0.41 times, and a nearest-neighbour upscale, whose steps
// are detail of a kind, up to 0.8 times.
constexpr double kHoldsMore = 1.0;
constexpr double kEnlarged = 0.65;
// Both shares fall as the sizes part: the two bands compared lie an octave or more apart at
// half size, and a camera's JPEG has already taken the most from the larger's finest band, so a
// true reduction to half leaves the larger losing only 0.66 to 1.3 times what the smaller does
// (0.47 at 40 %); an upscale by two leaves 0.12 to 0.16 (Lanczos, bicubic, linear) and 0.33 to
// 0.43 (nearest neighbour), by 1.5 up to 0.65. One pair of thresholds for every size would call
// a half-size copy of a camera's file undecided; both are scaled by the sizes' ratio to this
// power, which keeps Lanczos, bicubic and linear upscales and true reductions 1.2 times or more
// from the threshold each must not cross. Below 40 % nothing was measured: the thresholds stay
// those of 40 %, where a reduction is at worst undecided.
constexpr double kShareFall = 1.25;
constexpr double kMeasuredAt = 0.8;
constexpr double kLeastMeasured = 0.4;
// A nearest-neighbour upscale's steps fall more slowly, and unevenly (a step pattern of 8 to 5
// repeats at 1.6): the most such an upscale left, measured on camera frames saved at quality 70
// and 92, by the sizes' ratio, rising. The larger counts as holding more only a tenth above
// this as well, so that no measured upscale stands for the camera's file; a true reduction near
// it (at 60 % or 90 %) may be left undecided, which holds it for a person.
struct StepBound {
    double ratio, share;
};
constexpr StepBound kNearestSteps[] = {{0.4, 0.414}, {0.5, 0.467}, {0.556, 0.54}, {0.625, 0.811},
                                       {0.833, 1.015}, {0.909, 1.044}, {0.95, 1.05}};
constexpr double kAboveSteps = 1.1;

double nearest_steps_at(double ratio) {
    if (ratio <= kNearestSteps[0].ratio) return kNearestSteps[0].share;
    for (std::size_t i = 1; i < std::size(kNearestSteps); ++i)
        if (ratio <= kNearestSteps[i].ratio) {
            const StepBound& lo = kNearestSteps[i - 1];
            const StepBound& hi = kNearestSteps[i];
            return lo.share + (hi.share - lo.share) * (ratio - lo.ratio) / (hi.ratio - lo.ratio);
        }
    return kNearestSteps[std::size(kNearestSteps) - 1].share;
}
// Below this mean squared loss (grey levels squared) the smaller holds too little detail to
// measure anything against: a flat or blurred picture.
constexpr double kFlat = 0.02;
// Below this the larger loses, brought down to the smaller's size, about what rounding its
// samples to whole levels and a JPEG encoder's own noise cost (1/12 of a level squared and a
// little more): it holds nothing the smaller cannot show. A blurred picture and its copy at
// three quarters lose 0.06; an enlargement of a camera's picture loses ten times as much or
// more, its resampling never matching ours exactly over the camera's own detail.
constexpr double kNothingFiner = 0.1;

// Lanczos taps of one side of a resampling from `in` samples to `out`, the reach widened in
// proportion when reducing; each sample's weights sum to one, edges held.
std::vector<Tap> lanczos_taps(uint32_t in, uint32_t out) {
    std::vector<Tap> taps(out);
    const double ratio = static_cast<double>(in) / out;
    const double scale = std::max(1.0, ratio);
    const auto kernel = [](double d) {
        d = std::abs(d);
        if (d < 1e-9) return 1.0;
        if (d >= 3) return 0.0;
        const double p = 3.14159265358979323846 * d;
        return 3 * std::sin(p) * std::sin(p / 3) / (p * p);
    };
    for (uint32_t o = 0; o < out; ++o) {
        const double centre = (o + 0.5) * ratio - 0.5;
        const int lo = static_cast<int>(std::floor(centre - 3 * scale));
        const int hi = static_cast<int>(std::ceil(centre + 3 * scale));
        // Taps past an edge fold onto the edge sample; the weights are gathered per sample.
        const int first = std::max(lo, 0), last = std::min(hi, static_cast<int>(in) - 1);
        Tap& t = taps[o];
        t.first = static_cast<uint32_t>(first);
        t.weights.assign(static_cast<std::size_t>(last - first + 1), 0.f);
        double sum = 0;
        std::vector<double> w(t.weights.size(), 0.0);
        for (int i = lo; i <= hi; ++i) {
            const double k = kernel((i - centre) / scale);
            w[static_cast<std::size_t>(std::clamp(i, first, last) - first)] += k;
            sum += k;
        }
        for (std::size_t k = 0; k < w.size(); ++k) t.weights[k] = static_cast<float>(sum != 0 ? w[k] / sum : 0);
    }
    return taps;
}

std::vector<float> resample(const std::vector<float>& grey, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh) {
    const auto tx = lanczos_taps(w, ow), ty = lanczos_taps(h, oh);
    std::vector<float> rows(std::size_t{ow} * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < ow; ++x) {
            const Tap& t = tx[x];
            float s = 0;
            for (std::size_t k = 0; k < t.weights.size(); ++k) s += t.weights[k] * grey[std::size_t{y} * w + t.first + k];
            rows[std::size_t{y} * ow + x] = s;
        }
    std::vector<float> out(std::size_t{ow} * oh);
    for (uint32_t y = 0; y < oh; ++y) {
        const Tap& t = ty[y];
        for (uint32_t x = 0; x < ow; ++x) {
            float s = 0;
            for (std::size_t k = 0; k < t.weights.size(); ++k) s += t.weights[k] * rows[(t.first + k) * ow + x];
            out[std::size_t{y} * ow + x] = s;
        }
    }
    return out;
}

struct GreyWindow {
    uint32_t width = 0, height = 0;
    std::vector<float> grey;
};

// The Rec. 709 grey of a centred window of the picture, `width` × `height` samples.
GreyWindow centred_grey(const Picture& rgb, uint32_t width, uint32_t height) {
    GreyWindow g{width, height, std::vector<float>(std::size_t{width} * height)};
    const uint32_t x0 = (rgb.width - width) / 2, y0 = (rgb.height - height) / 2;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = rgb.data.data() + (std::size_t{y0 + y} * rgb.width + x0) * 3;
        for (uint32_t x = 0; x < width; ++x)
            g.grey[std::size_t{y} * width + x] = 0.2126f * row[3 * x] + 0.7152f * row[3 * x + 1] + 0.0722f * row[3 * x + 2];
    }
    return g;
}

// The mean squared grey difference between the window and itself brought down by `ratio` and
// back up, away from its edges (where the resampling holds the edge samples).
double loss_at(const GreyWindow& g, double ratio) {
    const uint32_t dw = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(g.width * ratio)));
    const uint32_t dh = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(g.height * ratio)));
    const auto back = resample(resample(g.grey, g.width, g.height, dw, dh), dw, dh, g.width, g.height);
    constexpr uint32_t kEdge = 12;
    double sum = 0;
    std::size_t n = 0;
    for (uint32_t y = kEdge; y + kEdge < g.height; ++y)
        for (uint32_t x = kEdge; x + kEdge < g.width; ++x) {
            const double d = static_cast<double>(g.grey[std::size_t{y} * g.width + x]) - back[std::size_t{y} * g.width + x];
            sum += d * d;
            ++n;
        }
    return n ? sum / static_cast<double>(n) : 0;
}

}  // namespace

SizeDetail compare_detail(const Picture& a, const Picture& b) {
    if (a.width == 0 || a.height == 0 || b.width == 0 || b.height == 0) return SizeDetail::Unclear;
    const bool a_larger = uint64_t{a.width} * a.height > uint64_t{b.width} * b.height;
    const Picture& large = a_larger ? a : b;
    const Picture& small = a_larger ? b : a;
    const double rx = static_cast<double>(small.width) / large.width;
    const double ry = static_cast<double>(small.height) / large.height;
    // Unlike in shape: a crop or a turn, not a resize.
    if (std::abs(rx - ry) > 0.03 * std::max(rx, ry)) return SizeDetail::Unclear;
    const double ratio = (rx + ry) / 2;
    // Too alike in size to tell, or so much smaller that the smaller is a thumbnail of the other.
    if (ratio > 0.95 || ratio < 0.2) return SizeDetail::Unclear;
    const uint32_t lw = std::min(large.width, kDetailWindow), lh = std::min(large.height, kDetailWindow);
    const uint32_t sw = std::min(small.width, static_cast<uint32_t>(std::lround(lw * rx)));
    const uint32_t sh = std::min(small.height, static_cast<uint32_t>(std::lround(lh * ry)));
    // Windows too small to hold a band of detail away from their edges.
    if (sw * ratio < 48 || sh * ratio < 48) return SizeDetail::Unclear;
    const Picture large_rgb = large.layout == PixelLayout::Rgb8 ? Picture{} : to_rgb8(large);
    const Picture small_rgb = small.layout == PixelLayout::Rgb8 ? Picture{} : to_rgb8(small);
    const Picture& lp = large.layout == PixelLayout::Rgb8 ? large : large_rgb;
    const Picture& sp = small.layout == PixelLayout::Rgb8 ? small : small_rgb;
    if (lp.data.size() < std::size_t{lp.width} * lp.height * 3 || sp.data.size() < std::size_t{sp.width} * sp.height * 3)
        return SizeDetail::Unclear;
    const double larger_loss = loss_at(centred_grey(lp, lw, lh), ratio);
    if (larger_loss < kNothingFiner) return SizeDetail::NothingFiner;
    const double smaller_loss = loss_at(centred_grey(sp, sw, sh), ratio);
    if (smaller_loss < kFlat) return SizeDetail::Unclear;
    const double share = larger_loss / smaller_loss;
    const double scale = std::pow(std::max(ratio, kLeastMeasured) / kMeasuredAt, kShareFall);
    if (share >= std::max(kHoldsMore * scale, kAboveSteps * nearest_steps_at(ratio))) return SizeDetail::LargerHoldsMore;
    if (share <= kEnlarged * scale) return SizeDetail::LargerIsEnlarged;
    return SizeDetail::Unclear;
}

}  // namespace umbra
