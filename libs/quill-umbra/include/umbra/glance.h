// A closer look than the perceptual hash: a small grey view of a picture as it is shown
// (upright), and a comparison of two such views that tells the same photograph from a
// changed copy of it and from a different photograph that only hashes alike.
//
// The 64-bit hash keeps 63 comparisons of the lowest frequencies, so two frames of a burst
// whose subject stands elsewhere, or a copy brightened by a few percent, can hash exactly
// alike. The view keeps some three thousand grey values, enough to see a person move across
// the frame or every grey level lifted by a few steps, and few enough to compare thousands of
// pairs in the time one picture takes to decode. Views are made from what a picture already
// gave (a thumbnail, or the reduction a thumbnail is made from), never by decoding again.
//
// Pure computation; nothing fails. Safe on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "umbra/picture.h"

namespace umbra {

// The view fits into a square of this many grey values a side, keeping the picture's shape.
inline constexpr uint32_t kGlanceBox = 64;

struct Glance {
    uint32_t width = 0, height = 0;
    std::vector<float> grey;  // Rec. 709 grey 0..255, row by row
    bool empty() const { return width == 0 || height == 0 || grey.size() != std::size_t{width} * height; }
};

// The view of an upright picture of any layout (a thumbnail, typically): its Rec. 709 grey,
// reduced by exact area averaging to fit kGlanceBox × kGlanceBox (a smaller picture keeps its
// size). Empty for a picture without pixels.
Glance glance_of(const Picture& upright);

// What two views say of their pictures.
enum class Likeness : uint8_t {
    Same,      // one photograph, as it is shown: only a re-encode or a resize lies between them
    Changed,   // one photograph changed: its tones, or its turn or mirror image
    Different  // not the same photograph: something in the frame moved, came or went
};

// How a changed copy differs (None for Same and Different).
enum class Change : uint8_t { None, Tones, Turned };

struct GlanceComparison {
    Likeness likeness = Likeness::Different;
    Change change = Change::None;
    // The mean absolute grey difference over the view, and in its worst block (an eighth of
    // the width a side), as the two are laid over each other, in grey levels.
    double mean_difference = 255;
    double worst_block = 255;
};

// Compares two views. Different whenever either is empty.
GlanceComparison compare_glances(const Glance& a, const Glance& b);

// The view turned or mirrored as an EXIF Orientation value asks (as apply_exif_orientation).
Glance orient_glance(const Glance& g, uint32_t orientation);

}  // namespace umbra
