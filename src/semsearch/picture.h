// A decoded photo prepared the way CLIP's picture model was trained to see it, and its
// embedding: scaled with its shorter side to the model's picture side (Catmull-Rom), the
// centred square cut out, each channel set against CLIP's published mean and spread, and the
// planes laid out one after another. Pure functions apart from the model run; any thread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/result.h"
#include "semsearch/encoders.h"
#include "umbra/picture.h"

namespace semsearch {

// The size a w × h picture is scaled to so that its shorter side becomes `side`: the factor
// side ÷ min(w, h) in single precision (a zero side counts as 1), each new side rounded half
// away from zero and at least `side`.
std::pair<uint32_t, uint32_t> scaled_size(uint32_t w, uint32_t h, uint32_t side);

struct PreparedPicture {
    uint32_t scaled_width = 0, scaled_height = 0;
    uint32_t left = 0, top = 0;  // where the square was cut from the scaled picture
    // 3 × side × side values: all red values row by row, then green, then blue.
    std::vector<float> values;
};

// The picture's input tensor for a model that takes side × side pictures.
Result<PreparedPicture> prepare_picture(const umbra::Picture& picture, uint32_t side);

// The picture's unit-length embedding (kept as it came when its length is at most 1e-8), or
// the sentence that says why there is none.
Result<std::vector<float>> embed_picture(const SearchEncoders& encoders, const umbra::Picture& picture);

}  // namespace semsearch
