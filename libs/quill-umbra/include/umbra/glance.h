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
    Changed,   // one photograph changed: its tones, its turn or mirror image, or a crop of it
    Different  // not the same photograph: something in the frame moved, came or went
};

// How a changed copy differs (None for Same and Different).
enum class Change : uint8_t { None, Tones, Turned, Cropped };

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

// A picture's view as it is shown, and as it would be shown were its values read as Adobe RGB.
// A camera set to Adobe RGB says so only in a note of its EXIF (or a profile), which is shown
// converted; a copy that lost its notes (a share stripped of its metadata, a program's re-save
// that drops the EXIF) holds the same values, shown as sRGB, less saturated. The camera's file
// and such a copy look alike only once one of them is read the other's way; Adobe RGB is the
// one reading a camera's note asks for without a profile.
struct Looks {
    Glance shown;
    Glance read_as_adobe;  // the shown values read as Adobe RGB and brought to sRGB
    bool empty() const { return shown.empty(); }
};

// The looks of an upright sRGB picture (a thumbnail, typically). Empty for one without pixels.
Looks looks_of(const Picture& upright);

// Compares two pictures' looks as shown; when that finds no Same, also each read as Adobe RGB
// against the other as shown, a copy that lost or gained the camera's note being the same
// photograph. The closest verdict wins. Different whenever either is empty.
GlanceComparison compare_looks(const Looks& a, const Looks& b);

// What two pictures of one photograph at different sizes say of the detail the larger holds.
// An enlargement is made from the smaller picture's samples alone, so it holds nothing finer
// than the smaller's resolution; a true reduction was made from a larger picture that did.
// Neither the files' notes nor their bytes per pixel tell the two apart (an upscale keeps the
// notes it was made with, its encoder's quality and bytes are whatever its program chose):
// only the pixels do.
enum class SizeDetail : uint8_t {
    Unclear,           // the pictures do not tell: too alike in size, unlike in shape, or flat
    LargerHoldsMore,   // the larger holds detail beyond the smaller's resolution: a reduction
    LargerIsEnlarged,  // the larger holds none: an enlargement of the smaller
    NothingFiner,      // the larger holds nothing finer than whole grey levels' rounding at the
                       // smaller's size: either picture shows all the other does
};

// Compares the two pictures, lying the same way (as decoded; their orientation notes alike).
// The larger is brought down to the smaller's size and back up and compared with itself; the
// smaller, brought down by the same ratio and back up, tells how much such a loss takes of a
// picture that holds its own detail. A centred window of at most kDetailWindow samples a side of
// the larger (and the same part of the smaller) is looked at, so the cost stays that of a few
// passes over a million samples whatever the pictures' sizes.
inline constexpr uint32_t kDetailWindow = 1536;
SizeDetail compare_detail(const Picture& a, const Picture& b);

}  // namespace umbra
