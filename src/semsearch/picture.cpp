/*
 * Turns a decoded picture into the tensor the model takes, and that into a unit-length vector.
 * embed_picture drives it: prepare_picture converts to RGB, scales, crops and normalises, then
 * encode_picture runs the model. Nothing is kept between calls, and a failure at any step is
 * passed up as its sentence.
 */
#include "semsearch/picture.h"

#include <algorithm>
#include <cmath>

#include "imaging/resample.h"

namespace semsearch {

namespace {

// CLIP's picture preprocessing constants for red, green and blue.
constexpr float kClipMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
constexpr float kClipStd[3] = {0.26862954f, 0.26130258f, 0.27577711f};

uint32_t scaled_side(uint32_t n, float factor, uint32_t side) {
    const float v = std::round(static_cast<float>(n) * factor);
    // Converting a float too large for the integer type is undefined, so such values are capped
    // first; the negated test catches NaN as well.
    if (!(v < 4294967295.0f)) return 4294967295u;
    return std::max(side, static_cast<uint32_t>(std::max(v, 0.0f)));
}

}  // namespace

std::pair<uint32_t, uint32_t> scaled_size(uint32_t w, uint32_t h, uint32_t side) {
    const uint32_t shorter = std::max<uint32_t>(1, std::min(w, h));
    const float factor = static_cast<float>(side) / static_cast<float>(shorter);
    // For 4000 × 3000 and side 224 the factor is about 0.0747, which gives 299 × 224;
    // prepare_picture then cuts at left 37, top 0.
    return {scaled_side(w, factor, side), scaled_side(h, factor, side)};
}

Result<PreparedPicture> prepare_picture(const umbra::Picture& picture, uint32_t side) {
    if (picture.width == 0 || picture.height == 0 || side == 0) return fail(std::string("the picture has no pixels"));
    const umbra::Picture rgb = umbra::to_rgb8(picture);
    if (rgb.data.size() < std::size_t{rgb.width} * rgb.height * 3) return fail(std::string("the picture has no pixels"));
    PreparedPicture p;
    std::tie(p.scaled_width, p.scaled_height) = scaled_size(rgb.width, rgb.height, side);
    p.left = (p.scaled_width - side) / 2;
    p.top = (p.scaled_height - side) / 2;

    umbra::Picture square;
    const umbra::Picture* source = &rgb;
    uint32_t left = p.left, top = p.top;
    if (p.scaled_width != rgb.width || p.scaled_height != rgb.height) {
        auto window = imaging::catmull_rom_window(rgb, p.scaled_width, p.scaled_height, p.left, p.top, side, side);
        if (!window) return fail(std::move(window.error()));
        square = std::move(*window);
        source = &square;
        // The window already starts at the cut, so the offsets must not be applied a second time.
        left = top = 0;
    }
    const std::size_t plane = std::size_t{side} * side;
    p.values.resize(plane * 3);
    for (uint32_t y = 0; y < side; ++y) {
        // Offsets are widened to size_t before multiplying, so large pictures do not overflow 32
        // bits.
        const uint8_t* row = source->data.data() + (std::size_t{top} + y) * source->width * 3 + std::size_t{left} * 3;
        for (uint32_t x = 0; x < side; ++x)
            for (std::size_t c = 0; c < 3; ++c)
                p.values[c * plane + std::size_t{y} * side + x] =
                    (static_cast<float>(row[std::size_t{x} * 3 + c]) / 255.0f - kClipMean[c]) / kClipStd[c];
    }
    return p;
}

Result<std::vector<float>> embed_picture(const SearchEncoders& encoders, const umbra::Picture& picture) {
    auto prepared = prepare_picture(picture, encoders.model->picture_side);
    if (!prepared) return fail(std::move(prepared.error()));
    auto out = encode_picture(encoders, prepared->values);
    if (!out) return out;
    // Search scores by a plain dot product, which equals the cosine only for vectors of length
    // one.
    normalise(*out);
    return out;
}

}  // namespace semsearch
