/*
 * Straightens a four-cornered region of an RGB image into an upright one, and blackens such a
 * region in place in a picture. To straighten, `warp_quad` takes its size from `rectified_size`,
 * which refuses what `quad_is_usable` rejects, and fetches each output pixel through the mapping
 * from `solve_mapping`. To blacken, `blacken_quad` asks `row_spans` which columns to cover in a
 * row and hands each pixel to `paint`. Corners run in order around the quad: `p[0]` to `p[3]`
 * become the output's top left, top right, bottom right and bottom left. Nothing is kept between
 * calls.
 */
#include "umbra/redact.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace umbra::redact {

namespace {

double dist(const Point& a, const Point& b) { return std::hypot(b.x - a.x, b.y - a.y); }

// Row-major 8 × 9 augmented system solved by Gauss–Jordan with partial pivoting.
std::optional<std::array<double, 8>> solve_mapping(const Quad& q, double w, double h) {
    // Output corners in the order of `q.p`, so the solved mapping runs from output to source: (w,
    // 0) lands on `q.p[1]`. That direction lets `warp_quad` visit each output pixel once and leave
    // no holes.
    const double us[4] = {0, w, w, 0};
    const double vs[4] = {0, 0, h, h};
    double m[8][9];
    for (int i = 0; i < 4; ++i) {
        const double u = us[i], v = vs[i], x = q.p[i].x, y = q.p[i].y;
        // Each corner gives two linear equations, from x = (h0·u + h1·v + h2) ÷ (h6·u + h7·v + 1)
        // and its twin for y, multiplied out. Fixing the ninth coefficient at 1 leaves eight
        // unknowns for eight equations.
        double rx[9] = {u, v, 1, 0, 0, 0, -u * x, -v * x, x};
        double ry[9] = {0, 0, 0, u, v, 1, -u * y, -v * y, y};
        std::memcpy(m[2 * i], rx, sizeof rx);
        std::memcpy(m[2 * i + 1], ry, sizeof ry);
    }
    for (int k = 0; k < 8; ++k) {
        int pivot = k;
        for (int r = k + 1; r < 8; ++r)
            if (std::fabs(m[r][k]) > std::fabs(m[pivot][k])) pivot = r;
        // The negated test also fails a NaN pivot. A pivot this close to zero means the equations
        // have no single solution.
        if (!(std::fabs(m[pivot][k]) >= 1e-12)) return std::nullopt;
        if (pivot != k)
            for (int c = 0; c < 9; ++c) std::swap(m[k][c], m[pivot][c]);
        // Copied because the loop below overwrites `m[k][k]`; `f` is held for the same reason.
        const double d = m[k][k];
        for (int c = 0; c < 9; ++c) m[k][c] /= d;
        // Clearing the column above the pivot as well as below it lets the answers be read
        // straight from the last column.
        for (int r = 0; r < 8; ++r) {
            if (r == k) continue;
            const double f = m[r][k];
            if (f == 0) continue;
            for (int c = 0; c < 9; ++c) m[r][c] -= f * m[k][c];
        }
    }
    std::array<double, 8> out{};
    for (int i = 0; i < 8; ++i) {
        out[i] = m[i][8];
        if (!std::isfinite(out[i])) return std::nullopt;
    }
    return out;
}

uint32_t clamp_u32(double v) {
    // The negated test sends NaN to 0 along with zero and negatives, since casting a NaN to an
    // integer is undefined. Values in range drop their fraction: 7.9 gives 7.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}

template <class T>
void put(uint8_t* at, T v) {
    // Copying bytes works at any address, so a 16-bit or float sample need not be aligned in the
    // pixel buffer.
    std::memcpy(at, &v, sizeof v);
}
template <class T>
T get(const uint8_t* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Paints one pixel black in its layout; true when its value changed.
bool paint(uint8_t* px, PixelLayout layout) {
    bool changed = false;
    switch (layout) {
        case PixelLayout::L8:
        case PixelLayout::Rgb8: {
            const unsigned n = channels(layout);
            for (unsigned c = 0; c < n; ++c) {
                changed |= px[c] != 0;
                px[c] = 0;
            }
            break;
        }
        case PixelLayout::La8:
        case PixelLayout::Rgba8: {
            const unsigned n = channels(layout);
            for (unsigned c = 0; c + 1 < n; ++c) {
                changed |= px[c] != 0;
                px[c] = 0;
            }
            // Alpha becomes fully opaque, or a backdrop would show through the black. A black
            // pixel with alpha 128 therefore counts as changed.
            changed |= px[n - 1] != 255;
            px[n - 1] = 255;
            break;
        }
        case PixelLayout::L16:
        case PixelLayout::Rgb16: {
            const unsigned n = channels(layout);
            for (unsigned c = 0; c < n; ++c) {
                changed |= get<uint16_t>(px + 2 * c) != 0;
                put<uint16_t>(px + 2 * c, 0);
            }
            break;
        }
        case PixelLayout::La16:
        case PixelLayout::Rgba16: {
            const unsigned n = channels(layout);
            for (unsigned c = 0; c + 1 < n; ++c) {
                changed |= get<uint16_t>(px + 2 * c) != 0;
                put<uint16_t>(px + 2 * c, 0);
            }
            changed |= get<uint16_t>(px + 2 * (n - 1)) != 65535;
            put<uint16_t>(px + 2 * (n - 1), 65535);
            break;
        }
        case PixelLayout::Rgb32F:
        case PixelLayout::Rgba32F: {
            const unsigned n = channels(layout);
            for (unsigned c = 0; c < n; ++c) {
                const float want = (layout == PixelLayout::Rgba32F && c == 3) ? 1.0f : 0.0f;
                const float was = get<float>(px + 4 * c);
                changed |= !(was == want);  // a NaN differs from everything
                put<float>(px + 4 * c, want);
            }
            break;
        }
    }
    return changed;
}

}  // namespace

// Requires finite corners, an area above 4 and opposite sides averaging over 2 both ways. A 100 ×
// 1 strip passes on area but fails on its height.
bool quad_is_usable(const Quad& q) {
    for (const auto& p : q.p)
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    const auto& a = q.p;
    // Twice the signed area; the sign follows the winding, hence `fabs`. The lobes of a
    // self-crossing quad cancel: (0,0), (10,10), (10,0), (0,10) sums to 0 and is refused.
    const double twice = (a[0].x * a[1].y - a[1].x * a[0].y) + (a[1].x * a[2].y - a[2].x * a[1].y) +
                         (a[2].x * a[3].y - a[3].x * a[2].y) + (a[3].x * a[0].y - a[0].x * a[3].y);
    if (!(std::fabs(twice) / 2.0 > 4.0)) return false;
    const double across = (dist(a[0], a[1]) + dist(a[3], a[2])) / 2.0;
    const double down = (dist(a[0], a[3]) + dist(a[1], a[2])) / 2.0;
    return std::min(across, down) > 2.0;
}

std::optional<std::pair<double, double>> rectified_size(const Quad& q) {
    if (!quad_is_usable(q)) return std::nullopt;
    const auto& a = q.p;
    // The longer of two opposite sides sets each dimension, so the nearer, larger edge is not
    // shrunk to match the other.
    const double rw = std::max(dist(a[0], a[1]), dist(a[3], a[2]));
    const double rh = std::max(dist(a[0], a[3]), dist(a[1], a[2]));
    if (!std::isfinite(rw) || !std::isfinite(rh) || rw < 8.0 || rh < 8.0) return std::nullopt;
    // Scales down to 2600 on the longer side, never up: 5200 × 3900 gives scale 2 and 2600 × 1950.
    // The final `max` keeps thin shapes at 8, where 5200 × 10 would round to 5.
    const double scale = std::max(1.0, std::max(rw, rh) / 2600.0);
    return std::pair{std::max(8.0, std::round(rw / scale)), std::max(8.0, std::round(rh / scale))};
}

std::optional<Rectified> warp_quad(std::span<const uint8_t> rgb, uint32_t sw, uint32_t sh, const Quad& q) {
    if (sw == 0 || sh == 0 || rgb.size() < std::size_t{sw} * sh * 3) return std::nullopt;
    const auto size = rectified_size(q);
    if (!size) return std::nullopt;
    const auto hm = solve_mapping(q, size->first, size->second);
    if (!hm) return std::nullopt;
    const auto& h = *hm;
    const uint32_t W = clamp_u32(size->first), H = clamp_u32(size->second);
    Rectified out;
    out.width = W;
    out.height = H;
    out.rgb.assign(std::size_t{W} * H * 3, 0);
    const double maxx = sw - 1.0, maxy = sh - 1.0;
    for (uint32_t r = 0; r < H; ++r) {
        for (uint32_t c = 0; c < W; ++c) {
            const double u = c + 0.5, v = r + 0.5;
            const double d = h[6] * u + h[7] * v + 1.0;
            // Here the division has no usable result, so the pixel keeps the black it was filled
            // with.
            if (std::fabs(d) < 1e-12) continue;
            double x = (h[0] * u + h[1] * v + h[2]) / d;
            double y = (h[3] * u + h[4] * v + h[5]) / d;
            // NaN is replaced first because `std::clamp` would pass it on to the integer cast
            // below. Points outside the source take its edge pixels.
            x = std::clamp(std::isnan(x) ? 0.0 : x, 0.0, maxx);
            y = std::clamp(std::isnan(y) ? 0.0 : y, 0.0, maxy);
            const uint32_t x0 = static_cast<uint32_t>(std::floor(x)), y0 = static_cast<uint32_t>(std::floor(y));
            // In the last column or row the neighbour is the pixel itself, so the blend never
            // reads past the image.
            const uint32_t x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
            const double fx = x - x0, fy = y - y0;
            const auto P = [&](uint32_t px, uint32_t py, int ch) {
                return static_cast<double>(rgb[(std::size_t{py} * sw + px) * 3 + ch]);
            };
            uint8_t* o = out.rgb.data() + (std::size_t{r} * W + c) * 3;
            for (int ch = 0; ch < 3; ++ch) {
                // Blends along the upper pair, the lower pair, then between the two. With 0 and
                // 100 in both rows and `fx` 0.25, each row gives 25 and so does the result.
                const double top = P(x0, y0, ch) + (P(x1, y0, ch) - P(x0, y0, ch)) * fx;
                const double bottom = P(x0, y1, ch) + (P(x1, y1, ch) - P(x0, y1, ch)) * fx;
                const double value = std::round(top + (bottom - top) * fy);
                o[ch] = static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
            }
        }
    }
    // A result clearly taller than wide is turned a quarter clockwise: 100 × 200 exceeds 115 and
    // becomes 200 × 100, while 100 × 110 stays.
    if (size->second > 1.15 * size->first) {
        std::vector<uint8_t> turned(out.rgb.size());
        const uint32_t nw = H, nh = W;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                // Old rows become columns counted from the right, so the top-left pixel (0, 0)
                // moves to (H − 1, 0), the top right.
                const uint32_t tx = H - 1 - y, ty = x;
                std::memcpy(turned.data() + (std::size_t{ty} * nw + tx) * 3, out.rgb.data() + (std::size_t{y} * W + x) * 3,
                            3);
            }
        out.rgb = std::move(turned);
        out.width = nw;
        out.height = nh;
        out.turned = 90;
    }
    return out;
}

namespace {

using Poly = std::vector<Point>;

// The sign tells on which side of the line from `o` through `a` the point `b` lies; 0 means all
// three are in line.
double cross(const Point& o, const Point& a, const Point& b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Where segments ab and cd cross properly, if they do.
std::optional<Point> crossing(const Point& a, const Point& b, const Point& c, const Point& d) {
    const double d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
    if (!((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) || !((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return std::nullopt;
    // The signs of `d1` and `d2` differ here, so the divisor is not zero and `t` falls between 0
    // and 1: 3 and −1 give 0.75.
    const double t = d1 / (d1 - d2);
    return Point{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

// The region as two triangles that cover exactly what it covers: split at the crossing
// point when two opposite sides cross, else along the diagonal that lies inside.
std::array<std::array<Point, 3>, 2> triangles(const Quad& q) {
    const auto& p = q.p;
    if (auto x = crossing(p[0], p[1], p[2], p[3])) return {{{p[0], *x, p[3]}, {*x, p[1], p[2]}}};
    if (auto x = crossing(p[1], p[2], p[3], p[0])) return {{{p[0], p[1], *x}, {*x, p[2], p[3]}}};
    // The diagonal from `p[0]` to `p[2]` serves when the other two corners lie on opposite sides
    // of it. For the arrowhead (0,0), (10,5), (0,10), (3,5) both values are negative (−100 and
    // −30), so the other diagonal is used.
    const double s1 = cross(p[0], p[2], p[1]), s3 = cross(p[0], p[2], p[3]);
    if ((s1 >= 0 && s3 <= 0) || (s1 <= 0 && s3 >= 0)) return {{{p[0], p[1], p[2]}, {p[0], p[2], p[3]}}};
    return {{{p[0], p[1], p[3]}, {p[1], p[2], p[3]}}};
}

Poly clip_y(const Poly& in, double bound, bool keep_above) {
    Poly out;
    const auto inside = [&](const Point& v) { return keep_above ? v.y >= bound : v.y <= bound; };
    for (std::size_t i = 0; i < in.size(); ++i) {
        const Point& a = in[i];
        const Point& b = in[(i + 1) % in.size()];
        const bool ia = inside(a), ib = inside(b);
        if (ia) out.push_back(a);
        if (ia != ib) {
            // One end is inside and the other is not, so their y values differ and the divisor is
            // not zero.
            const double t = (bound - a.y) / (b.y - a.y);
            out.push_back({a.x + (b.x - a.x) * t, bound});
        }
    }
    return out;
}

// The columns of row `row` that a triangle covers with some area, as [lo, hi).
std::optional<std::pair<double, double>> strip_extent(const std::array<Point, 3>& t, uint32_t row) {
    Poly poly(t.begin(), t.end());
    poly = clip_y(poly, row, true);
    if (poly.size() < 3) return std::nullopt;
    poly = clip_y(poly, row + 1.0, false);
    if (poly.size() < 3) return std::nullopt;
    double area = 0, lo = poly[0].x, hi = poly[0].x;
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const Point& a = poly[i];
        const Point& b = poly[(i + 1) % poly.size()];
        area += a.x * b.y - b.x * a.y;
        lo = std::min(lo, a.x);
        hi = std::max(hi, a.x);
    }
    // Drops a triangle that merely touches the row. For (0,0), (4,0), (0,4), row 3 gives columns 0
    // to 1, while row 4 meets just the tip, with area 0, and gives nothing.
    if (!(std::fabs(area) / 2 > 1e-9)) return std::nullopt;
    return std::pair{lo, hi};
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> row_spans(const Quad& q, uint32_t width, uint32_t row) {
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    const auto span = [&](double l, double r) {
        // Rounds outwards so partly covered pixels are included: 2.3 to 5.1 becomes columns 2 up
        // to but not including 6.
        const double lo = std::floor(std::max(l, 0.0));
        const double hi = std::min(static_cast<double>(width), std::ceil(std::min(r, static_cast<double>(width))));
        if (!(lo < hi)) return;
        spans.emplace_back(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
    };
    // The crossings of the row's centre line, left to right, in pairs.
    const double line = row + 0.5;
    double xs[4];
    int n = 0;
    for (int i = 0; i < 4; ++i) {
        const Point& a = q.p[i];
        const Point& b = q.p[(i + 1) % 4];
        // Each edge counts its lower y but not its upper one, so a corner exactly on the line is
        // not counted twice by an edge pair passing through it. Horizontal edges never count,
        // which also keeps the division below from meeting zero.
        const bool crosses = (a.y <= line && b.y > line) || (b.y <= line && a.y > line);
        if (!crosses) continue;
        xs[n++] = a.x + (line - a.y) / (b.y - a.y) * (b.x - a.x);
    }
    if (n >= 2) {
        for (int i = 1; i < n; ++i)
            for (int j = i; j > 0 && xs[j] < xs[j - 1]; --j) std::swap(xs[j], xs[j - 1]);
        span(xs[0], xs[1]);
        // Four crossings come from a notched or self-crossing quad; the stretch between the second
        // and third lies outside it on this line.
        if (n == 4) span(xs[2], xs[3]);
    }
    // A pixel the region covers away from the centre line (the first and last rows of a
    // region, a slanted side) is painted too: what the paint hides must not show at its rims.
    for (const auto& t : triangles(q))
        if (auto e = strip_extent(t, row)) span(e->first, e->second);
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& s : spans) {
        // Touching spans join too: [2, 5) and [5, 8) become [2, 8). The result is sorted and free
        // of overlaps, so `blacken_quad` visits each pixel once.
        if (!merged.empty() && s.first <= merged.back().second) merged.back().second = std::max(merged.back().second, s.second);
        else merged.push_back(s);
    }
    return merged;
}

// Returns how many pixels changed value, not how many the quad covers, so a second call with the
// same quad returns 0.
uint64_t blacken_quad(Picture& picture, const Quad& q) {
    const uint32_t w = picture.width, h = picture.height;
    if (w == 0 || h == 0) return 0;
    double miny = q.p[0].y, maxy = q.p[0].y, minx = q.p[0].x, maxx = q.p[0].x;
    for (const auto& p : q.p) {
        miny = std::min(miny, p.y);
        maxy = std::max(maxy, p.y);
        minx = std::min(minx, p.x);
        maxx = std::max(maxx, p.x);
    }
    // The bounding box limits the rows visited, and a quad wholly off the picture returns early.
    // Columns are clipped again in `row_spans`.
    const double r0 = std::max(0.0, std::floor(miny)), r1 = std::min(static_cast<double>(h), std::ceil(maxy));
    const double c0 = std::max(0.0, std::floor(minx)), c1 = std::min(static_cast<double>(w), std::ceil(maxx));
    if (!(r0 < r1) || !(c0 < c1)) return 0;
    const std::size_t bpp = picture.bytes_per_pixel(), stride = picture.row_bytes();
    uint64_t changed = 0;
    for (uint32_t r = static_cast<uint32_t>(r0); r < static_cast<uint32_t>(r1); ++r) {
        for (const auto& [a, b] : row_spans(q, w, r)) {
            uint8_t* px = picture.data.data() + std::size_t{r} * stride + std::size_t{a} * bpp;
            for (uint32_t c = a; c < b; ++c, px += bpp)
                if (paint(px, picture.layout)) ++changed;
        }
    }
    return changed;
}

}  // namespace umbra::redact
