// Resizing a picture to an exact size with the linear (triangle) filter, the filter text
// recognition reads its working copies through: each new sample a weighted average of the
// source samples within reach, the reach widened in proportion when the picture shrinks so
// that nothing between the taps is skipped. Pure computation; safe on any thread.
#pragma once

#include <cstdint>

#include "umbra/picture.h"

namespace umbra {

// The picture as 8-bit RGB (as to_rgb8 gives it) resampled to exactly width × height. A side
// of 0 in the request, or a picture with a side of 0, gives an empty picture of the size
// asked for (no samples when either side is 0).
Picture resize_linear(const Picture& picture, uint32_t width, uint32_t height);

}  // namespace umbra
