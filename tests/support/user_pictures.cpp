// The pixel loops of the pictures a user brings (user_pictures.h).
#include "support/user_pictures.h"

namespace user_pictures {

// The buffer is sized before the fill because `rect` writes straight into it. Rows are packed at
// three bytes a pixel, the layout `px` computes with.
Canvas::Canvas(uint32_t w, uint32_t h, Rgb fill) : pic_{w, h, umbra::PixelLayout::Rgb8, {}} {
    pic_.data.resize(std::size_t{w} * h * 3);
    rect(0, 0, w, h, fill);
}

// Clipping the loop bounds keeps `set` inside the buffer, as it checks nothing itself. An empty or
// reversed rectangle draws nothing.
void Canvas::rect(int x0, int y0, int x1, int y1, Rgb c) {
    for (int y = std::max(0, y0); y < std::min<int>(y1, int(pic_.height)); ++y)
        for (int x = std::max(0, x0); x < std::min<int>(x1, int(pic_.width)); ++x) set(x, y, c);
}

void Canvas::disc(int cx, int cy, int r, Rgb c) {
    for (int y = cy - r; y <= cy + r; ++y)
        for (int x = cx - r; x <= cx + r; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r && inside(x, y)) set(x, y, c);
}

// Text may hang over an edge: `blend` drops the pixels outside.
void Canvas::text(const Ink& t, int x, int y, Rgb c) {
    for (int j = 0; j < t.height; ++j)
        for (int i = 0; i < t.width; ++i)
            if (const uint8_t a = t.mask[std::size_t(j) * t.width + i]; a) blend(x + i, y + j, c, a);
}

void Canvas::outlined_caption(const std::string& words, int dpi, int y, int stroke) {
    const Ink t = ink(words, "DejaVu Sans Bold Condensed 12", dpi, true);
    const int x = (int(pic_.width) - t.width) / 2;
    // The outline: the letters' coverage spread `stroke` pixels every way (across, then
    // down), on a mask with room for the spread.
    const int W = t.width + 2 * stroke, H = t.height + 2 * stroke;
    // Taking the maximum across and then down gives the same square spread as one pass over the
    // whole square, with fewer reads: for a stroke of 4, 9 + 9 instead of 81.
    std::vector<uint8_t> across(std::size_t(W) * t.height, 0), spread(std::size_t(W) * H, 0);
    for (int j = 0; j < t.height; ++j)
        for (int i = 0; i < W; ++i) {
            uint8_t most = 0;
            // Mask column i lies over letter column i - stroke. With a stroke of 2, column 0 looks
            // at letter columns -4 to 0, and `at` gives 0 for those outside.
            for (int d = -stroke; d <= stroke; ++d) most = std::max(most, t.at(i - stroke + d, j));
            across[std::size_t(j) * W + i] = most;
        }
    for (int j = 0; j < H; ++j)
        for (int i = 0; i < W; ++i) {
            uint8_t most = 0;
            for (int d = -stroke; d <= stroke; ++d) {
                const int from = j - stroke + d;
                if (from >= 0 && from < t.height) most = std::max(most, across[std::size_t(from) * W + i]);
            }
            spread[std::size_t(j) * W + i] = most;
        }
    for (int j = 0; j < H; ++j)
        for (int i = 0; i < W; ++i)
            if (const uint8_t a = spread[std::size_t(j) * W + i]; a) blend(x - stroke + i, y - stroke + j, kBlack, a);
    // The letters go last, since the spread also covers their own pixels in black.
    text(t, x, y, kWhite);
}

// The rectangle must lie within the picture, as pixels are written through `px` without clipping.
void Canvas::photograph(int x0, int y0, int x1, int y1, uint32_t seed) {
    // Restarting the generator makes the result depend on the seed and size, not on earlier
    // drawing. The order of the `next()` calls matters too.
    state_ = seed * 2654435761u + 1;
    const int h = y1 - y0, w = x1 - x0;
    const int horizon = y0 + h * 2 / 5;
    // Lattices of random values, coarse to fine, read with bilinear interpolation.
    struct Octave {
        int cells_x, cells_y;
        double amount;
        std::vector<float> v;
    };
    std::vector<Octave> octaves;
    for (auto [cells, amount] : {std::pair{6, 60.0}, {20, 45.0}, {70, 35.0}, {240, 25.0}}) {
        // Rows follow the rectangle's shape to keep cells roughly square. For 1200 × 900 and 6
        // cells, this gives 7 and 6; `gx` stays below 6 and `gy` below 5, so the neighbours at +1
        // exist in the 8 × 7 values.
        Octave o{cells + 1, cells * h / std::max(1, w) + 2, amount, {}};
        o.v.resize(std::size_t(o.cells_x + 1) * (o.cells_y + 1));
        for (auto& f : o.v) f = float(next() % 2001) / 1000.0f - 1.0f;
        octaves.push_back(std::move(o));
    }
    auto detail = [&](int x, int y) {
        double sum = 0;
        for (const Octave& o : octaves) {
            const double gx = double(x - x0) / w * (o.cells_x - 1), gy = double(y - y0) / h * (o.cells_y - 1);
            const int ix = int(gx), iy = int(gy);
            const double fx = gx - ix, fy = gy - iy;
            auto at = [&](int i, int j) { return o.v[std::size_t(j) * (o.cells_x + 1) + i]; };
            sum += o.amount * ((at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx) * (1 - fy) +
                               (at(ix, iy + 1) * (1 - fx) + at(ix + 1, iy + 1) * fx) * fy);
        }
        return sum;
    };
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const double fy = double(y - y0) / h;
            const double d = detail(x, y);
            Rgb c;
            if (y < horizon) {
                // Only positive detail counts, so clouds never darken the sky's gradient.
                const double cloud = std::max(0.0, d) * 1.2;
                c = Rgb{uint8_t(std::clamp(95 + 90 * fy + cloud, 0.0, 255.0)),
                        uint8_t(std::clamp(145 + 70 * fy + cloud, 0.0, 255.0)),
                        uint8_t(std::clamp(215 + 30 * fy + cloud, 0.0, 255.0))};
            } else {
                // Here detail also darkens: -60 gives -96, and blue, 55 - 57.6, is clamped to 0
                // before the cast.
                const double light = 1.6 * d;
                c = Rgb{uint8_t(std::clamp(85 + light + 30 * fy, 0.0, 255.0)),
                        uint8_t(std::clamp(115 + light, 0.0, 255.0)),
                        uint8_t(std::clamp(55 + light * 0.6, 0.0, 255.0))};
            }
            uint8_t* p = px(x, y);
            // Grain is -6 to 6, drawn separately for each channel.
            p[0] = uint8_t(std::clamp(int(c.r) + int(next() % 13) - 6, 0, 255));
            p[1] = uint8_t(std::clamp(int(c.g) + int(next() % 13) - 6, 0, 255));
            p[2] = uint8_t(std::clamp(int(c.b) + int(next() % 13) - 6, 0, 255));
        }
}

}  // namespace user_pictures
