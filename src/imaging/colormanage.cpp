/*
 * Moves one picture through an optional EXIF turn and then the sRGB conversion, so the colour step
 * receives pixels already upright.
 */
#include "imaging/colormanage.h"

#include "umbra/colormanage.h"

namespace colormanage {

umbra::Picture to_srgb(umbra::Picture picture, bool orient, uint32_t orientation,
                       std::optional<std::span<const uint8_t>> profile, std::optional<std::string_view> exif_colour_space) {
    // When `orient` is false, `orientation` is ignored.
    if (orient) picture = umbra::apply_exif_orientation(std::move(picture), orientation);
    return umbra::colormanage::convert_to_srgb(std::move(picture), profile, exif_colour_space);
}

}  // namespace colormanage
