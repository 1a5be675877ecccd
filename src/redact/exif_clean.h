// EXIF blocks of a redacted photo: every picture of the unpainted photo inside one (the IFD1
// thumbnail, strip thumbnails, JPEG previews hidden in maker notes) erased, the thumbnail
// drawn again from the painted picture when its pointers allow it; and the Orientation note
// read from a file of any container that carries EXIF. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "redact/codecs.h"
#include "umbra/picture.h"

namespace redact {

inline constexpr uint64_t kExifLimitJpeg = 65527;
inline constexpr uint64_t kNoExifLimit = 4294967295u;

// The cleaned block (possibly longer than the one given), or none when it is not a readable
// TIFF structure.
std::optional<std::vector<uint8_t>> clean_exif_block(std::span<const uint8_t> block, const umbra::Picture& painted,
                                                     uint64_t limit);

// The TIFF-structured EXIF block a file carries (JPEG APP1, PNG eXIf, WebP EXIF, the TIFF
// itself), without any "Exif" header; none when it has none.
std::optional<std::vector<uint8_t>> exif_block_of(std::span<const uint8_t> file);

// Tag 274 of the primary directory when it is a non-empty LONG, SHORT or BYTE value.
std::optional<uint32_t> exif_orientation_of_bytes(std::span<const uint8_t> file);

}  // namespace redact
