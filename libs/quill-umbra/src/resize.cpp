#include "umbra/resize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace umbra {

namespace {

// The source samples one output sample averages: output i of `out` is centred on
// (i + 0.5) × in ÷ out − 0.5 in source coordinates, and source j weighs
// max(0, 1 − |j − centre| ÷ reach) with reach = max(1, in ÷ out). Weights are normalised.
struct Taps {
    uint32_t first = 0;
    std::vector<float> weights;
};

std::vector<Taps> triangle_taps(uint32_t in, uint32_t out) {
    std::vector<Taps> taps(out);
    const double reach = std::max(1.0, static_cast<double>(in) / out);
    for (uint32_t i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * in / out - 0.5;
        auto lo = static_cast<int64_t>(std::ceil(centre - reach));
        auto hi = static_cast<int64_t>(std::floor(centre + reach));
        lo = std::clamp<int64_t>(lo, 0, in - 1);
        hi = std::clamp<int64_t>(hi, 0, in - 1);
        Taps& t = taps[i];
        t.first = static_cast<uint32_t>(lo);
        double sum = 0;
        for (int64_t j = lo; j <= hi; ++j) {
            const double w = std::max(0.0, 1.0 - std::abs(static_cast<double>(j) - centre) / reach);
            t.weights.push_back(static_cast<float>(w));
            sum += w;
        }
        if (sum <= 0) {
            // A centre beyond the edge: the nearest sample stands alone.
            t.first = static_cast<uint32_t>(std::clamp<int64_t>(std::llround(centre), 0, in - 1));
            t.weights.assign(1, 1.0f);
            continue;
        }
        for (float& w : t.weights) w = static_cast<float>(w / sum);
    }
    return taps;
}

}  // namespace

Picture resize_linear(const Picture& picture, uint32_t width, uint32_t height) {
    Picture out{width, height, PixelLayout::Rgb8, {}};
    if (width == 0 || height == 0) return out;
    out.data.assign(std::size_t{width} * height * 3, 0);
    if (picture.width == 0 || picture.height == 0) return out;
    const Picture rgb = picture.layout == PixelLayout::Rgb8 ? Picture{} : to_rgb8(picture);
    const Picture& src = picture.layout == PixelLayout::Rgb8 ? picture : rgb;
    if (src.data.size() < src.row_bytes() * src.height) return out;

    const auto vtaps = triangle_taps(src.height, height);
    const auto htaps = triangle_taps(src.width, width);
    const std::size_t in_row = std::size_t{src.width} * 3;
    // One output row at a time: the rows it weighs summed into `column`, then that row
    // resampled along its length.
    std::vector<float> column(in_row);
    for (uint32_t y = 0; y < height; ++y) {
        std::fill(column.begin(), column.end(), 0.0f);
        const Taps& v = vtaps[y];
        for (std::size_t k = 0; k < v.weights.size(); ++k) {
            const float w = v.weights[k];
            const uint8_t* row = src.data.data() + (v.first + k) * in_row;
            for (std::size_t x = 0; x < in_row; ++x) column[x] += w * static_cast<float>(row[x]);
        }
        uint8_t* dst = out.data.data() + std::size_t{y} * width * 3;
        for (uint32_t x = 0; x < width; ++x) {
            const Taps& h = htaps[x];
            float r = 0, g = 0, b = 0;
            for (std::size_t k = 0; k < h.weights.size(); ++k) {
                const float* s = column.data() + (h.first + k) * 3;
                r += h.weights[k] * s[0];
                g += h.weights[k] * s[1];
                b += h.weights[k] * s[2];
            }
            dst[3 * x] = static_cast<uint8_t>(std::clamp(std::lround(r), 0L, 255L));
            dst[3 * x + 1] = static_cast<uint8_t>(std::clamp(std::lround(g), 0L, 255L));
            dst[3 * x + 2] = static_cast<uint8_t>(std::clamp(std::lround(b), 0L, 255L));
        }
    }
    return out;
}

}  // namespace umbra
