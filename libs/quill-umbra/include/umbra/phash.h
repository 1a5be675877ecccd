// The perceptual hash: a 64-bit fingerprint of what a picture looks like, the same for the
// picture, its quarter and half turns and their mirror images, and nearly the same after a
// re-encode or a resize. Bit 63 is always 0, so the value also fits a signed 64-bit integer
// column as a non-negative number.
//
// Pure computation over pixels; nothing fails. Safe on any thread: the cosine table is
// built once per process behind a one-time initialisation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "umbra/picture.h"

namespace umbra {

// The hashes of a picture's eight orientations, in this order: as it is, mirrored left to
// right, mirrored top to bottom, turned half way, transposed, transposed across the other
// diagonal, and the two quarter turns. The hash is the smallest of them. A copy of the
// picture, resized or encoded again, keeps each of them within a few bits, but when two of
// them lie close it may have another one as its smallest: comparing the eight of one picture
// with the hash of another finds the pair either way.
using OrientationHashes = std::array<uint64_t, 8>;

// The eight orientation hashes of an 8-bit grey picture (as phash_of_luma reads it).
OrientationHashes orientation_hashes_of_luma(std::span<const uint8_t> grey, uint32_t width, uint32_t height);

// The hash of an 8-bit grey picture of `width` × `height`, one byte per pixel, row by row.
// A picture of no pixels (or a buffer too short for its size) hashes to 0.
uint64_t phash_of_luma(std::span<const uint8_t> grey, uint32_t width, uint32_t height);

// The Rec. 709 grey the hash of a colour picture is made of: each of the first
// min(rgb.size() / 3, grey.size()) 8-bit RGB pixels as (2126·R + 7152·G + 722·B) / 10000,
// rounded to the nearest whole value.
void rec709_grey(std::span<const uint8_t> rgb, std::span<uint8_t> grey);

// The picture turned to 8-bit grey with the Rec. 709 weights, then hashed as above.
uint64_t phash_of_image(const Picture& picture);

// The hash of a picture together with how much its 32 × 32 grey grid varies: the difference
// between the grid's lightest and darkest cells (0 to 255). A grid that hardly varies (a
// blank frame, a single colour) gives a hash made of rounding noise rather than of the picture.
struct PhashReading {
    uint64_t hash = 0;
    double grid_spread = 0;
    OrientationHashes orientations{};  // the hash is the smallest of them
};
PhashReading read_phash_of_image(const Picture& picture);

// The same reading of a picture whose Rec. 709 grey (as rec709_grey makes it) is handed over
// a row at a time, top to bottom: for an 8-bit RGB picture of `width` × `height` whose grey
// rows are these, finish() gives exactly what read_phash_of_image gives of it. It lets one pass
// that makes the grey for something else feed the hash too, instead of the hash reading the
// whole picture again to make the same grey.
class PhashOfRows {
  public:
    PhashOfRows(uint32_t width, uint32_t height);
    ~PhashOfRows();
    PhashOfRows(PhashOfRows&&) noexcept;
    PhashOfRows& operator=(PhashOfRows&&) noexcept;
    // Row `y` of the grey (`width` bytes), every row before it handed over already.
    void add(uint32_t y, const uint8_t* grey);
    // The reading, every row handed over.
    PhashReading finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace umbra
