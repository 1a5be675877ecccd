// Where a picture may hold text, found without the recogniser: a grey copy of at most 2000
// pixels a side, each pixel marked as ink when it is clearly darker or lighter than the mean
// of the 31 × 31 pixels around it, the marks joined into blobs, and the blobs of glyph-like
// shape chained into lines where three or more of about one size stand side by side (or one
// above the other, for text on its side). The recogniser then reads only around those lines.
//
// A camera's smooth light and sensor noise never crosses the contrast a printed or shown
// glyph has, so a photo without writing yields no line and is not read at all.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

#include "glimmer/ocr.h"

namespace glimmer::ocr {

namespace {

constexpr uint32_t kFinderSide = 2000;  // the grey copy's longest side, at most
constexpr int kRadius = 15;             // of the window whose mean a pixel is compared with
constexpr int kMinContrast = 20;        // grey levels a glyph stands apart from its surround
constexpr uint32_t kMinMarks = 3;       // glyphs in a line
constexpr std::size_t kMostBlobs = 150000;
constexpr std::size_t kMostLines = 2000;
constexpr std::size_t kMostInkPercent = 25;

// The grey level of sample `s` of a layout, 0 … 255.
template <class T>
inline uint32_t level(T s) {
    if constexpr (std::is_same_v<T, uint8_t>) return s;
    else if constexpr (std::is_same_v<T, uint16_t>) return s >> 8;
    else return s > 0.0f ? static_cast<uint32_t>((s < 1.0f ? s : 1.0f) * 255.0f + 0.5f) : 0;  // not a number: 0
}

// The grey of the mean colour of the f × f block at (bx, by) (a block at the right or bottom
// edge takes what is left). Alpha is passed over.
template <class T>
uint8_t block_grey(const umbra::Picture& p, uint32_t f, unsigned ch, uint32_t bx, uint32_t by) {
    const auto* base = reinterpret_cast<const T*>(p.data.data());
    const uint32_t x0 = bx * f, x1 = std::min(p.width, x0 + f), y0 = by * f, y1 = std::min(p.height, y0 + f);
    uint32_t r = 0, g = 0, b = 0;
    for (uint32_t y = y0; y < y1; ++y) {
        const T* px = base + (std::size_t{y} * p.width + x0) * ch;
        for (uint32_t x = x0; x < x1; ++x, px += ch) {
            r += level(px[0]);
            if (ch >= 3) {
                g += level(px[1]);
                b += level(px[2]);
            }
        }
    }
    const uint32_t count = (x1 - x0) * (y1 - y0);
    return static_cast<uint8_t>((ch >= 3 ? (r * 77 + g * 150 + b * 29) >> 8 : r) / count);
}

// Rows of samples the search writes whole before it reads them: not filled first.
struct Bytes {
    std::unique_ptr<uint8_t[]> p;
    std::size_t n = 0;
    explicit Bytes(std::size_t size = 0) : p(size ? new uint8_t[size] : nullptr), n(size) {}
    uint8_t* data() { return p.get(); }
    const uint8_t* data() const { return p.get(); }
    std::size_t size() const { return n; }
    uint8_t& operator[](std::size_t i) { return p[i]; }
    const uint8_t& operator[](std::size_t i) const { return p[i]; }
};

struct Grey {
    uint32_t w = 0, h = 0;
    Bytes v;
};

// Row loops the compiler does many values at a time, built twice where the processor may
// have wider registers, the better one chosen as the program starts.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define GLIMMER_ROW_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define GLIMMER_ROW_KERNEL
#endif

// sum[i] = the sum of rows[k * stride + i] over the f rows k, for i < used: sixteen samples at
// a time, widened to 16 bits (at most 16 × 255 a sum), written once. Spelled out in vectors
// because the compiler's cost model at the build's optimisation leaves the plain loops one
// sample at a time, which took three times as long on a camera's 24 MP picture.
void add_rows(const uint8_t* rows, std::size_t stride, uint32_t f, std::size_t used, uint16_t* sum) {
    typedef uint8_t Bytes16 __attribute__((vector_size(16)));
    typedef uint16_t Sums16 __attribute__((vector_size(32)));
    std::size_t i = 0;
    for (; i + 16 <= used; i += 16) {
        Bytes16 b;
        std::memcpy(&b, rows + i, sizeof b);
        Sums16 acc = __builtin_convertvector(b, Sums16);
        for (uint32_t k = 1; k < f; ++k) {
            std::memcpy(&b, rows + std::size_t{k} * stride + i, sizeof b);
            acc += __builtin_convertvector(b, Sums16);
        }
        std::memcpy(sum + i, &acc, sizeof acc);
    }
    for (; i < used; ++i) {
        uint32_t a = rows[i];
        for (uint32_t k = 1; k < f; ++k) a += rows[std::size_t{k} * stride + i];
        sum[i] = static_cast<uint16_t>(a);
    }
}

// The mean grey of each whole f × f block of 8-bit colour (F and CH the reduction and the
// channels when known as the program is built, 0 when not). A block row's f source rows are
// first summed sample by sample into one row of sums (add_rows), then each block takes its f columns of
// those sums; the mean is taken by one multiplication, exact for these sums (floor(S / d) as
// floor(S * m / 2^42), m = floor(2^42 / d) + 1, S * d < 2^42 while f is 16 or less), where a
// division per block cost more than the whole of the rest of the search. Sums are whole
// numbers, so the order they are taken in changes none of them.
template <uint32_t F, unsigned CH>
void reduce_blocks(const umbra::Picture& p, uint32_t runtime_f, uint32_t rows, uint32_t columns, Grey& g) {
    const uint32_t f = F ? F : runtime_f;
    const unsigned ch = CH ? CH : umbra::channels(p.layout);
    const std::size_t stride = std::size_t{p.width} * ch;
    const std::size_t used = std::size_t{columns} * f * ch;  // the samples of a row the whole blocks cover
    const uint64_t m = (uint64_t{1} << 42) / (uint64_t{256} * f * f) + 1;
    std::vector<uint16_t> sums(used);
    for (uint32_t by = 0; by < rows; ++by) {
        const uint8_t* first = p.data.data() + std::size_t{by} * f * stride;
        uint16_t* const sum = sums.data();
        add_rows(first, stride, f, used, sum);
        uint8_t* out = g.v.data() + std::size_t{by} * g.w;
        const uint16_t* s = sum;
        for (uint32_t bx = 0; bx < columns; ++bx) {
            uint32_t r = 0, gr = 0, b = 0;
            for (uint32_t j = 0; j < f; ++j, s += ch) {
                r += s[0];
                gr += s[1];
                b += s[2];
            }
            out[bx] = static_cast<uint8_t>((uint64_t{r * 77 + gr * 150 + b * 29} * m) >> 42);
        }
    }
}

template <class T>
Grey reduce(const umbra::Picture& p, uint32_t f, unsigned ch) {
    Grey g;
    g.w = (p.width + f - 1) / f;
    g.h = (p.height + f - 1) / f;
    g.v = Bytes(std::size_t{g.w} * g.h);
    uint32_t whole_rows = 0, whole_columns = 0;
    if constexpr (std::is_same_v<T, uint8_t>)
        if (f == 2 && ch >= 3) {
            // The usual case, a camera picture of 8-bit colour halved, in one simple pass the
            // compiler keeps in registers.
            whole_rows = p.height / 2;
            whole_columns = p.width / 2;
            const std::size_t stride = std::size_t{p.width} * ch;
            for (uint32_t by = 0; by < whole_rows; ++by) {
                const uint8_t* p0 = p.data.data() + std::size_t{by} * 2 * stride;
                const uint8_t* p1 = p0 + stride;
                uint8_t* out = g.v.data() + std::size_t{by} * g.w;
                for (uint32_t bx = 0; bx < whole_columns; ++bx, p0 += 2 * ch, p1 += 2 * ch) {
                    const uint32_t r = uint32_t{p0[0]} + p0[ch] + p1[0] + p1[ch];
                    const uint32_t gr = uint32_t{p0[1]} + p0[ch + 1] + p1[1] + p1[ch + 1];
                    const uint32_t b = uint32_t{p0[2]} + p0[ch + 2] + p1[2] + p1[ch + 2];
                    out[bx] = static_cast<uint8_t>((r * 77 + gr * 150 + b * 29) >> 10);
                }
            }
        }
    if constexpr (std::is_same_v<T, uint8_t>)
        if (f != 2 && f <= 16 && ch >= 3) {
            whole_rows = p.height / f;
            whole_columns = p.width / f;
            // A camera's 18 to 24 MP pictures are reduced by three, RGB or RGBA: those the
            // compiler unrolls.
            if (f == 3 && ch == 3) reduce_blocks<3, 3>(p, f, whole_rows, whole_columns, g);
            else if (f == 3 && ch == 4) reduce_blocks<3, 4>(p, f, whole_rows, whole_columns, g);
            else reduce_blocks<0, 0>(p, f, whole_rows, whole_columns, g);
        }
    for (uint32_t by = 0; by < g.h; ++by)
        for (uint32_t bx = by < whole_rows ? whole_columns : 0; bx < g.w; ++bx)
            g.v[std::size_t{by} * g.w + bx] = block_grey<T>(p, f, ch, bx, by);
    return g;
}

Grey grey_copy(const umbra::Picture& p, uint32_t f) {
    const unsigned ch = umbra::channels(p.layout);
    switch (umbra::bytes_per_sample(p.layout)) {
        case 1: return reduce<uint8_t>(p, f, ch);
        case 2: return reduce<uint16_t>(p, f, ch);
        default: return reduce<float>(p, f, ch);
    }
}

// The window's column sums, a row of the grey added or taken out.
GLIMMER_ROW_KERNEL void add_row(const uint8_t* __restrict row, uint32_t w, uint32_t* __restrict columns) {
    for (uint32_t x = 0; x < w; ++x) columns[x] += row[x];
}
GLIMMER_ROW_KERNEL void drop_row(const uint8_t* __restrict row, uint32_t w, uint32_t* __restrict columns) {
    for (uint32_t x = 0; x < w; ++x) columns[x] -= row[x];
}

// The mean of each whole window of a row's middle, from the prefix sums of its column sums
// (`from[x]` the sum of the columns before the window of the x-th pixel, `from[x + 31]` of
// those up to its end) and one reciprocal of the window's size: floor(sum × whole / 2^32).
GLIMMER_ROW_KERNEL void window_means(const uint32_t* __restrict from, uint32_t count, uint32_t whole,
                                     uint16_t* __restrict means) {
    for (uint32_t x = 0; x < count; ++x) {
        const uint32_t sum = from[x + 2 * kRadius + 1] - from[x];
        const auto mean = static_cast<uint32_t>((uint64_t{sum} * whole) >> 32);
        means[x] = static_cast<uint16_t>(mean < 255 ? mean : 255);
    }
}

// A pixel of grey `v` against the mean `m` (0 … 255) around it: darker ink (1) when it lies
// at least max(kMinContrast, m / 8) below the mean, lighter (2) when at least
// max(kMinContrast, (255 - m) / 8) above it, else none.
inline uint8_t ink(int16_t v, int16_t m) {
    const auto below = std::max<int16_t>(kMinContrast, static_cast<int16_t>(m >> 3));
    const auto above = std::max<int16_t>(kMinContrast, static_cast<int16_t>((255 - m) >> 3));
    return v + below <= m ? 1 : (v >= m + above ? 2 : 0);
}

GLIMMER_ROW_KERNEL void mark_against(const uint8_t* __restrict row, const uint16_t* __restrict means, uint32_t count,
                                     uint8_t* __restrict out) {
    for (uint32_t x = 0; x < count; ++x) out[x] = ink(row[x], static_cast<int16_t>(means[x]));
}

// The darker (1) and lighter (2) marks of a row of n, added to `darker` and `lighter`: sixteen
// marks at a time into byte counters, emptied before they can overflow. Counted while the row
// just marked is still in the cache, rather than in a pass of its own over the whole picture.
void count_ink(const uint8_t* row, uint32_t n, std::size_t& darker, std::size_t& lighter) {
    typedef uint8_t Bytes16 __attribute__((vector_size(16)));
    uint32_t x = 0;
    while (x + 16 <= n) {
        Bytes16 dark = {}, light = {};
        const uint32_t end = std::min<uint32_t>(n - (n - x) % 16, x + 16 * 255);
        for (; x < end; x += 16) {
            Bytes16 b;
            std::memcpy(&b, row + x, sizeof b);
            // A comparison gives all ones (255) where it holds: taking it away adds one.
            dark -= reinterpret_cast<Bytes16>(b == 1);
            light -= reinterpret_cast<Bytes16>(b == 2);
        }
        for (int k = 0; k < 16; ++k) {
            darker += dark[k];
            lighter += light[k];
        }
    }
    for (; x < n; ++x) {
        darker += row[x] == 1;
        lighter += row[x] == 2;
    }
}

// Rules: an underline, a strike-through, a table's border, a thin line of ink at least
// kRuleLength long with little ink kRuleClearance away on either side. They would join the
// glyphs they touch into one long blob no line is made of, and are taken out first.
constexpr uint32_t kRuleLength = 24;
constexpr uint32_t kRuleClearance = 3;

// Each column's run of one kind of ink carried down into the next row: one longer where the
// row goes on with the ink of the row above, one where other ink starts, none without ink.
// True when the row ends a run of kRuleLength or more in some column.
GLIMMER_ROW_KERNEL bool extend_runs(const uint8_t* __restrict here, const uint8_t* __restrict above,
                                    const uint16_t* __restrict run, uint32_t count, uint16_t* __restrict next) {
    // Written with masks (all ones or none) rather than branches, so that it is done many
    // columns at a time.
    const auto mask = [](bool b) { return static_cast<uint16_t>(-static_cast<int>(b)); };
    uint16_t ended = 0;
    for (uint32_t x = 0; x < count; ++x) {
        const uint16_t v = here[x], a = above[x], r = run[x];
        const uint16_t ink = mask(v != 0);
        const uint16_t goes_on = ink & mask(r != 0) & mask(a == v);
        const auto n = static_cast<uint16_t>((goes_on & (r + 1)) | (~goes_on & ink & 1));
        next[x] = n;
        ended |= static_cast<uint16_t>((r >= kRuleLength) & (n <= 1));
    }
    return ended != 0;
}

// `inked` tells the rows that hold any mark; the counts of darker and lighter marks lose what
// is taken out.
void erase_rules(Bytes& marks, uint32_t w, uint32_t h, const std::vector<uint8_t>& inked, std::size_t& darker,
                 std::size_t& lighter) {
    if (w <= 2 * kRuleClearance || h <= 2 * kRuleClearance) return;
    const auto at = [&](uint32_t x, uint32_t y) -> uint8_t& { return marks[std::size_t{y} * w + x]; };
    // Along rows.
    std::vector<std::pair<uint32_t, uint32_t>> erase;  // (row, start) of runs to take out, with their ends below
    std::vector<uint32_t> ends;
    for (uint32_t y = kRuleClearance; y + kRuleClearance < h; ++y)
        for (uint32_t x = 0; inked[y] && x < w;) {
            // Most of a picture is no ink: eight pixels at a time while they are none.
            if (x + 8 <= w) {
                uint64_t eight;
                std::memcpy(&eight, &at(x, y), 8);
                if (eight == 0) {
                    x += 8;
                    continue;
                }
            }
            const uint8_t v = at(x, y);
            if (!v) {
                ++x;
                continue;
            }
            uint32_t end = x;
            while (end < w && at(end, y) == v) ++end;
            if (end - x >= kRuleLength) {
                uint32_t above = 0, below = 0;
                for (uint32_t k = x; k < end; ++k) {
                    above += at(k, y - kRuleClearance) == v;
                    below += at(k, y + kRuleClearance) == v;
                }
                if (2 * above < end - x && 2 * below < end - x) {
                    erase.emplace_back(y, x);
                    ends.push_back(end);
                }
            }
            x = end;
        }
    // Along columns, from the length of the run of ink each column has reached at each row
    // (a column is at most kFinderSide long), all the columns of a row at once; the few runs
    // a row ends that are long enough for a rule are looked at one by one.
    static_assert(kFinderSide < UINT16_MAX);
    const std::vector<uint8_t> zeros(w, 0);
    const uint8_t* const none = zeros.data();
    std::vector<std::pair<uint32_t, uint32_t>> erase_up;  // (column, first row) with their ends below
    std::vector<uint32_t> ends_up;
    std::vector<uint16_t> run(w, 0), next(w, 0);
    const uint32_t x0 = kRuleClearance, count = w - 2 * kRuleClearance;
    for (uint32_t y = 0; y <= h; ++y) {
        // A row without ink under a row without ink ends no run and starts none: the runs
        // stay none, as they were.
        if (!(y < h && inked[y]) && !(y > 0 && inked[y - 1])) continue;
        const uint8_t* here = y < h ? &at(0, y) : none;
        const uint8_t* above = y > 0 ? &at(0, y - 1) : none;
        if (extend_runs(here + x0, above + x0, run.data() + x0, count, next.data() + x0))
            for (uint32_t x = x0; x < x0 + count; ++x) {
                if (run[x] < kRuleLength || next[x] > 1) continue;
                const uint32_t y0 = y - run[x];
                const uint8_t was = at(x, y0);
                uint32_t left = 0, right = 0;
                for (uint32_t k = y0; k < y; ++k) {
                    left += at(x - kRuleClearance, k) == was;
                    right += at(x + kRuleClearance, k) == was;
                }
                if (2 * left < run[x] && 2 * right < run[x]) {
                    erase_up.emplace_back(x, y0);
                    ends_up.push_back(y);
                }
            }
        std::swap(run, next);
    }
    // A mark where a rule along a row crosses one along a column is taken out once.
    const auto take_out = [&](uint8_t& m) {
        darker -= m == 1;
        lighter -= m == 2;
        m = 0;
    };
    for (std::size_t i = 0; i < erase.size(); ++i)
        for (uint32_t x = erase[i].second; x < ends[i]; ++x) take_out(at(x, erase[i].first));
    for (std::size_t i = 0; i < erase_up.size(); ++i)
        for (uint32_t y = erase_up[i].second; y < ends_up[i]; ++y) take_out(at(erase_up[i].first, y));
}

struct Blob {
    uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;  // inclusive
    uint32_t pixels = 0;
    uint32_t w() const { return x1 - x0 + 1; }
    uint32_t h() const { return y1 - y0 + 1; }
};

struct Run {
    uint32_t x0, x1;  // inclusive
    uint32_t label;
};

uint32_t root(std::vector<uint32_t>& parent, uint32_t a) {
    while (parent[a] != a) {
        parent[a] = parent[parent[a]];
        a = parent[a];
    }
    return a;
}

void join(std::vector<uint32_t>& parent, uint32_t a, uint32_t b) {
    a = root(parent, a);
    b = root(parent, b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
}

// The blobs of the pixels marked `want` (1 darker, 2 lighter), eight-connected. False when
// there are more than the finder looks at (a picture of fine texture everywhere).
bool blobs_of(const Bytes& marks, uint32_t w, uint32_t h, const std::vector<uint8_t>& inked, uint8_t want,
              std::vector<Blob>& out) {
    std::vector<uint32_t> parent;
    std::vector<Run> previous, current, all;
    std::vector<std::size_t> row_start(h + 1, 0);
    for (uint32_t y = 0; y < h; ++y) {
        current.clear();
        const uint8_t* row = marks.data() + std::size_t{y} * w;
        for (uint32_t x = 0; inked[y] && x < w;) {
            // Most of a picture is no ink: eight pixels at a time while they are none.
            if (x + 8 <= w) {
                uint64_t eight;
                std::memcpy(&eight, row + x, 8);
                if (eight == 0) {
                    x += 8;
                    continue;
                }
            }
            if (row[x] != want) {
                ++x;
                continue;
            }
            const uint32_t start = x;
            while (x < w && row[x] == want) ++x;
            const auto label = static_cast<uint32_t>(parent.size());
            if (parent.size() >= kMostBlobs * 4) return false;
            parent.push_back(label);
            current.push_back({start, x - 1, label});
        }
        // Runs of the row above that touch a run of this one, diagonals included.
        std::size_t k = 0;
        for (auto& r : current) {
            while (k < previous.size() && previous[k].x1 + 1 < r.x0) ++k;
            for (std::size_t j = k; j < previous.size() && previous[j].x0 <= r.x1 + 1; ++j)
                join(parent, r.label, previous[j].label);
        }
        row_start[y] = all.size();
        all.insert(all.end(), current.begin(), current.end());
        std::swap(previous, current);
    }
    row_start[h] = all.size();
    std::vector<uint32_t> index(parent.size(), UINT32_MAX);
    const std::size_t first = out.size();
    for (uint32_t y = 0; y < h; ++y)
        for (std::size_t k = row_start[y]; k < row_start[y + 1]; ++k) {
            const Run& r = all[k];
            const uint32_t top = root(parent, r.label);
            if (index[top] == UINT32_MAX) {
                if (out.size() - first >= kMostBlobs) return false;
                index[top] = static_cast<uint32_t>(out.size());
                out.emplace_back();
            }
            Blob& b = out[index[top]];
            b.x0 = std::min(b.x0, r.x0);
            b.x1 = std::max(b.x1, r.x1);
            b.y0 = std::min(b.y0, y);
            b.y1 = std::max(b.y1, y);
            b.pixels += r.x1 - r.x0 + 1;
        }
    return true;
}

// A blob that may be a glyph, or a few glyphs run together, of a line running along x
// (`across` false) or along y.
bool glyph_like(const Blob& b, uint32_t most, bool across) {
    const uint32_t len = across ? b.h() : b.w();     // along the line
    const uint32_t tall = across ? b.w() : b.h();    // the glyph's height
    if (tall < 3 || tall > most) return false;
    if (len > 4 * tall) return false;
    const double fill = static_cast<double>(b.pixels) / (static_cast<double>(b.w()) * b.h());
    // A solid block is no glyph, unless it is a thin stroke ("l", "I", "1").
    if (fill > 0.92 && len * 3 > tall) return false;
    return fill >= 0.08 && b.pixels >= 4;
}

struct Side {
    uint32_t lo, hi;  // inclusive
};

// A chain of marks no writing makes, from where each mark stands along it (`spans`) and the
// line's glyph height: bars (a stripe, a fence, a barcode: marks mostly a sixth of their
// height long or less, where letters run a third to a whole of it), or beads (a cloth's
// checks, a grille: marks nearly all of one length at one pitch with gaps of half a mark or
// more between them, where the letters of a word differ in width and stand close). A mark
// cut short at the picture's edge is let pass. The recogniser finds nothing in these, at the
// cost of reading the whole picture when they cover it.
bool patterned(std::vector<Side>& spans, uint32_t glyph) {
    const auto median = [](std::vector<uint32_t> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    std::vector<uint32_t> lengths;
    lengths.reserve(spans.size());
    for (const Side& s : spans) lengths.push_back(s.hi - s.lo + 1);
    const uint32_t length = median(lengths);
    if (6 * length <= glyph) return true;
    std::sort(spans.begin(), spans.end(), [](const Side& a, const Side& b) { return a.lo < b.lo; });
    std::vector<uint32_t> pitches, gaps;
    for (std::size_t k = 1; k < spans.size(); ++k) {
        pitches.push_back(spans[k].lo - spans[k - 1].lo);
        gaps.push_back(spans[k].lo > spans[k - 1].hi ? spans[k].lo - spans[k - 1].hi - 1 : 0);
    }
    if (2 * median(gaps) < length) return false;
    // Within 15 % of the usual value: four in five of four values or more, all but one of fewer.
    const auto even = [](const std::vector<uint32_t>& v, uint32_t usual) {
        std::size_t near = 0;
        for (const uint32_t x : v) near += 20 * (x > usual ? x - usual : usual - x) <= 3 * usual;
        return v.size() >= 4 ? 5 * near >= 4 * v.size() : near + 1 >= v.size();
    };
    return even(lengths, length) && even(pitches, median(pitches));
}

// Blobs chained into lines along x (or along y when `across`): neighbours of about one
// height that overlap in height by half the smaller and stand no more than a glyph's height
// apart.
void chain(const std::vector<Blob>& blobs, uint32_t most, bool across, uint32_t f, std::vector<TextLine>& out,
           std::vector<bool>& repeats) {
    std::vector<uint32_t> kept;
    for (uint32_t i = 0; i < blobs.size(); ++i)
        if (glyph_like(blobs[i], most, across)) kept.push_back(i);
    if (kept.size() < kMinMarks) return;
    const auto along = [&](const Blob& b) { return across ? Side{b.y0, b.y1} : Side{b.x0, b.x1}; };
    const auto height = [&](const Blob& b) { return across ? Side{b.x0, b.x1} : Side{b.y0, b.y1}; };
    // Sorted by where they start along the line, each looks only ahead.
    std::sort(kept.begin(), kept.end(), [&](uint32_t a, uint32_t b) { return along(blobs[a]).lo < along(blobs[b]).lo; });
    std::vector<uint32_t> parent(kept.size());
    std::iota(parent.begin(), parent.end(), 0u);
    // Neighbours overlap in height, so each blob looks only among the blobs whose middles lie
    // in bands across the line near its own, each band in the order of the sort.
    constexpr uint32_t kBand = 8;
    uint32_t span = 0;
    for (uint32_t k : kept) span = std::max(span, height(blobs[k]).hi);
    std::vector<std::vector<uint32_t>> bands(span / kBand + 1);
    for (uint32_t i = 0; i < kept.size(); ++i) {
        const Side hb = height(blobs[kept[i]]);
        bands[(hb.lo + hb.hi) / 2 / kBand].push_back(i);
    }
    for (uint32_t i = 0; i < kept.size(); ++i) {
        const Blob& a = blobs[kept[i]];
        const Side la = along(a), ha = height(a);
        const uint32_t ta = ha.hi - ha.lo + 1;
        // Nothing starting beyond two glyphs' heights past a's end can be its neighbour, and
        // nothing whose middle is more than a's height beyond its ends.
        const uint32_t reach = la.hi + 2 * ta + 1;
        const uint32_t from = (ha.lo > ta ? ha.lo - ta : 0) / kBand, to = std::min<uint32_t>(span, ha.hi + ta) / kBand;
        for (uint32_t band = from; band <= to; ++band) {
            const auto& in = bands[band];
            for (auto it = std::upper_bound(in.begin(), in.end(), i); it != in.end(); ++it) {
                const uint32_t j = *it;
                const Blob& b = blobs[kept[j]];
                const Side lb = along(b), hb = height(b);
                if (lb.lo > reach) break;
                const uint32_t tb = hb.hi - hb.lo + 1;
                const uint32_t small = std::min(ta, tb), big = std::max(ta, tb);
                if (big > 2 * small) continue;
                if (lb.lo > la.hi + big) continue;
                const uint32_t top = std::max(ha.lo, hb.lo), bottom = std::min(ha.hi, hb.hi);
                if (bottom < top || (bottom - top + 1) * 2 < small) continue;
                join(parent, i, j);
            }
        }
    }
    struct Acc {
        Blob box;
        uint32_t marks = 0;
        std::vector<uint32_t> heights;
        std::vector<Side> spans;  // of its marks along it
    };
    std::vector<int64_t> slot(kept.size(), -1);
    std::vector<Acc> lines;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const uint32_t r = root(parent, static_cast<uint32_t>(i));
        if (slot[r] < 0) {
            slot[r] = static_cast<int64_t>(lines.size());
            lines.emplace_back();
        }
        Acc& acc = lines[static_cast<std::size_t>(slot[r])];
        const Blob& b = blobs[kept[i]];
        acc.box.x0 = std::min(acc.box.x0, b.x0);
        acc.box.y0 = std::min(acc.box.y0, b.y0);
        acc.box.x1 = std::max(acc.box.x1, b.x1);
        acc.box.y1 = std::max(acc.box.y1, b.y1);
        ++acc.marks;
        const Side hb = height(b);
        acc.heights.push_back(hb.hi - hb.lo + 1);
        acc.spans.push_back(along(b));
    }
    for (auto& acc : lines) {
        if (acc.marks < kMinMarks || out.size() >= kMostLines) continue;
        std::nth_element(acc.heights.begin(), acc.heights.begin() + acc.heights.size() / 2, acc.heights.end());
        const uint32_t glyph = acc.heights[acc.heights.size() / 2];
        const Side l = along(acc.box);
        if (l.hi - l.lo + 1 < 2 * glyph) continue;
        TextLine t;
        t.x = acc.box.x0 * f;
        t.y = acc.box.y0 * f;
        t.width = acc.box.w() * f;
        t.height = acc.box.h() * f;
        t.marks = acc.marks;
        t.glyph = glyph * f;
        t.vertical = across;
        out.push_back(t);
        repeats.push_back(patterned(acc.spans, glyph));
    }
}

struct Box {
    int64_t x0, y0, x1, y1;  // exclusive ends
    uint32_t glyph;          // the smallest glyph height of its lines
    // Closer than two glyphs of the smaller text: lines of one paragraph, or paragraphs of
    // one page, read together so that no line between them is cut.
    bool near(const Box& o) const {
        const int64_t gap = 2 * int64_t{std::min(glyph, o.glyph)};
        return x0 < o.x1 + gap && o.x0 < x1 + gap && y0 < o.y1 + gap && o.y0 < y1 + gap;
    }
};

}  // namespace

TextFinding find_text(const umbra::Picture& picture) {
    TextFinding out;
    if (picture.width < 8 || picture.height < 8) return out;
    if (auto need = umbra::picture_bytes(picture.width, picture.height, picture.layout); !need || picture.data.size() < *need)
        return out;
    const uint32_t f = std::max<uint32_t>(1, (std::max(picture.width, picture.height) + kFinderSide - 1) / kFinderSide);
    const Grey g = grey_copy(picture, f);
    const uint32_t w = g.w, h = g.h;

    // Each pixel against the mean of the window around it, from sums of the window's rows
    // kept for each column as the window moves down, added up along each row.
    Bytes marks(std::size_t{w} * h);
    std::vector<uint32_t> columns(w, 0);
    std::vector<uint32_t> prefix(std::size_t{w} + 1, 0);  // prefix[k]: the column sums of [0, k)
    std::vector<uint16_t> means(w);
    std::vector<uint8_t> inked(h, 0);  // of each row: it holds a mark
    std::size_t darker = 0, lighter = 0;
    uint32_t ya = 0, yb = 0;  // the rows in the column sums: [ya, yb)
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t want_a = y > kRadius ? y - kRadius : 0, want_b = std::min(h, y + kRadius + 1);
        for (; yb < want_b; ++yb) add_row(g.v.data() + std::size_t{yb} * w, w, columns.data());
        for (; ya < want_a; ++ya) drop_row(g.v.data() + std::size_t{ya} * w, w, columns.data());
        for (uint32_t k = 0; k < w; ++k) prefix[k + 1] = prefix[k] + columns[k];
        const uint32_t rows = yb - ya;
        const uint8_t* src = g.v.data() + std::size_t{y} * w;
        uint8_t* dst = marks.data() + std::size_t{y} * w;
        // The edges, where the window is cut short, one pixel at a time.
        const auto edge = [&](uint32_t x) {
            const uint32_t xa = x > kRadius ? x - kRadius : 0, xb = std::min(w, x + kRadius + 1);
            const uint32_t mean = (prefix[xb] - prefix[xa]) / ((xb - xa) * rows);
            dst[x] = ink(src[x], static_cast<int16_t>(std::min<uint32_t>(mean, 255)));
        };
        const uint32_t middle_from = kRadius + 1, middle_to = w > kRadius ? w - kRadius : 0;  // [from, to)
        if (middle_from >= middle_to) {
            for (uint32_t x = 0; x < w; ++x) edge(x);
        } else {
            for (uint32_t x = 0; x < middle_from; ++x) edge(x);
            // Between the edges the window is whole: one reciprocal for the row's middle.
            const auto whole = static_cast<uint32_t>((uint64_t{1} << 32) / (uint64_t{2 * kRadius + 1} * rows) + 1);
            window_means(prefix.data() + (middle_from - kRadius), middle_to - middle_from, whole, means.data());
            mark_against(src + middle_from, means.data(), middle_to - middle_from, dst + middle_from);
            for (uint32_t x = middle_to; x < w; ++x) edge(x);
        }
        const std::size_t before = darker + lighter;
        count_ink(dst, w, darker, lighter);
        inked[y] = darker + lighter != before;
    }
    // Most rows of most photos hold no mark: the passes below step over them.
    erase_rules(marks, w, h, inked, darker, lighter);
    // A glyph is at most two thirds of the picture's shorter side high.
    const uint32_t most = std::max<uint32_t>(3, std::min(w, h) * 2 / 3);
    // Darker and lighter marks both over so much of the picture are grain or texture, not
    // writing on a ground (whose ground around the letters is marked lighter, its letters
    // alone darker): there is nothing to sort out in it.
    bool all_over = std::min(darker, lighter) * 100 > marks.size() * kMostInkPercent;
    std::vector<bool> repeats;  // of each line: a pattern's, not writing's
    for (uint8_t want : {uint8_t{1}, uint8_t{2}}) {
        if (all_over) break;
        std::vector<Blob> blobs;
        if (!blobs_of(marks, w, h, inked, want, blobs)) {
            all_over = true;
            break;
        }
        chain(blobs, most, false, f, out.lines, repeats);
        chain(blobs, most, true, f, out.lines, repeats);
    }
    if (all_over || out.lines.size() >= kMostLines) {
        out.lines.clear();
        out.regions.push_back({0, 0, picture.width, picture.height});
        out.share = 1.0f;
        out.everywhere = true;
        return out;
    }
    // The regions to read: each line with a margin of one and a half glyphs along it (for a
    // letter at its ends the chain left out) and a little over half a glyph across it (short
    // of the edge of the sign or page it is on), boxes near each other merged until none is.
    const auto boxes_of = [&](const std::vector<TextLine>& lines) {
        std::vector<Box> boxes;
        for (const auto& l : lines) {
            const int64_t along = l.glyph + l.glyph / 2 + 4, across = (l.glyph * 3) / 5 + 4;
            const int64_t mx = l.vertical ? across : along, my = l.vertical ? along : across;
            boxes.push_back({std::max<int64_t>(0, int64_t{l.x} - mx), std::max<int64_t>(0, int64_t{l.y} - my),
                             std::min<int64_t>(picture.width, int64_t{l.x} + l.width + mx),
                             std::min<int64_t>(picture.height, int64_t{l.y} + l.height + my), l.glyph});
        }
        for (bool merged = true; merged;) {
            merged = false;
            for (std::size_t i = 0; i < boxes.size(); ++i)
                for (std::size_t j = i + 1; j < boxes.size(); ++j)
                    if (boxes[i].near(boxes[j])) {
                        boxes[i] = {std::min(boxes[i].x0, boxes[j].x0), std::min(boxes[i].y0, boxes[j].y0),
                                    std::max(boxes[i].x1, boxes[j].x1), std::max(boxes[i].y1, boxes[j].y1),
                                    std::min(boxes[i].glyph, boxes[j].glyph)};
                        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
                        merged = true;
                        --j;
                    }
        }
        return boxes;
    };
    std::vector<Box> boxes = boxes_of(out.lines);
    // Writing runs one way: the lines of a region run mostly across or mostly up and down,
    // where the blobs of a texture chain as readily either way. Each way weighs the squares
    // of its lines' glyphs; a region where neither weighs twice the other is no writing, and
    // its lines go with it.
    std::vector<double> across(boxes.size(), 0), up(boxes.size(), 0);
    std::vector<int64_t> home(out.lines.size(), -1);
    for (std::size_t k = 0; k < out.lines.size(); ++k) {
        const auto& l = out.lines[k];
        const int64_t cx = int64_t{l.x} + l.width / 2, cy = int64_t{l.y} + l.height / 2;
        for (std::size_t i = 0; i < boxes.size(); ++i)
            if (boxes[i].x0 <= cx && cx < boxes[i].x1 && boxes[i].y0 <= cy && cy < boxes[i].y1) {
                (l.vertical ? up : across)[i] += static_cast<double>(l.marks) * l.marks;
                home[k] = static_cast<int64_t>(i);
                break;
            }
    }
    std::vector<bool> writing(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) writing[i] = std::max(across[i], up[i]) >= 2 * std::min(across[i], up[i]);
    std::vector<TextLine> kept_lines;
    bool patterns_kept = false;
    for (std::size_t k = 0; k < out.lines.size(); ++k)
        if (home[k] < 0 || writing[static_cast<std::size_t>(home[k])]) {
            kept_lines.push_back(out.lines[k]);
            patterns_kept = patterns_kept || repeats[k];
        }
    std::vector<Box> written;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        if (writing[i]) written.push_back(boxes[i]);
    boxes = std::move(written);
    // The lines of a pattern weigh in the question of which way a region runs (a cloth's
    // checks chain both ways and take the region with them), but what is left of them is not
    // read: the regions are drawn again around the writing alone.
    // A region drawn so where the pattern's lines weigh (as above) at least as much as the
    // writing's is the pattern's own short chains, and goes with them.
    if (patterns_kept) {
        std::vector<TextLine> writing_lines, pattern_lines;
        for (std::size_t k = 0; k < out.lines.size(); ++k)
            if (home[k] < 0 || writing[static_cast<std::size_t>(home[k])])
                (repeats[k] ? pattern_lines : writing_lines).push_back(out.lines[k]);
        const std::vector<Box> drawn = boxes_of(writing_lines);
        std::vector<double> own(drawn.size(), 0), pattern(drawn.size(), 0);
        std::vector<int64_t> in(writing_lines.size(), -1);
        const auto weigh = [&](const std::vector<TextLine>& lines, std::vector<double>& weight, std::vector<int64_t>* where) {
            for (std::size_t k = 0; k < lines.size(); ++k) {
                const auto& l = lines[k];
                const int64_t cx = int64_t{l.x} + l.width / 2, cy = int64_t{l.y} + l.height / 2;
                for (std::size_t i = 0; i < drawn.size(); ++i)
                    if (drawn[i].x0 <= cx && cx < drawn[i].x1 && drawn[i].y0 <= cy && cy < drawn[i].y1) {
                        weight[i] += static_cast<double>(l.marks) * l.marks;
                        if (where) (*where)[k] = static_cast<int64_t>(i);
                        break;
                    }
            }
        };
        weigh(writing_lines, own, &in);
        weigh(pattern_lines, pattern, nullptr);
        // A region with writing of some length in it stays whatever pattern stands beside it:
        // a boarding pass's or a ticket's lines run around its barcode, and the pattern's own
        // leftovers are chains of a few marks.
        constexpr double kWritingOfItsOwn = 400;  // one line of twenty marks, or several shorter
        const auto stays = [&](std::size_t i) { return own[i] > pattern[i] || own[i] >= kWritingOfItsOwn; };
        kept_lines.clear();
        for (std::size_t k = 0; k < writing_lines.size(); ++k)
            if (in[k] < 0 || stays(static_cast<std::size_t>(in[k]))) kept_lines.push_back(writing_lines[k]);
        boxes.clear();
        for (std::size_t i = 0; i < drawn.size(); ++i)
            if (stays(i)) boxes.push_back(drawn[i]);
    }
    out.lines = std::move(kept_lines);
    std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.y0 != b.y0 ? a.y0 < b.y0 : a.x0 < b.x0; });
    double area = 0;
    for (const auto& b : boxes) {
        out.regions.push_back({static_cast<uint32_t>(b.x0), static_cast<uint32_t>(b.y0), static_cast<uint32_t>(b.x1 - b.x0),
                               static_cast<uint32_t>(b.y1 - b.y0), b.glyph});
        area += static_cast<double>(b.x1 - b.x0) * static_cast<double>(b.y1 - b.y0);
    }
    out.share = static_cast<float>(std::min(1.0, area / (static_cast<double>(picture.width) * picture.height)));
    return out;
}

}  // namespace glimmer::ocr
