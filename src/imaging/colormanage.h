// The program's way into the in-house colour management: turn a decoded picture upright
// when asked, then bring it to sRGB from its profile or EXIF colour-space note.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "umbra/picture.h"

namespace colormanage {

// `orient`: apply `orientation` (EXIF 2 to 8; any other value changes nothing) first.
umbra::Picture to_srgb(umbra::Picture picture, bool orient, uint32_t orientation,
                       std::optional<std::span<const uint8_t>> profile, std::optional<std::string_view> exif_colour_space);

}  // namespace colormanage
