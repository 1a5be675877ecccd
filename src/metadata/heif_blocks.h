// The EXIF and XMP blocks of a HEIF file (HEIC, HEIF, AVIF), read through libheif's metadata
// items: the EXIF reader of some builds does not look inside these containers at all, and a
// phone's HEIC then read as a picture with no camera, no date and no place.
//
// Only the primary image's blocks are read, and only the container is parsed (no picture is
// decoded). Safe on any number of threads at once; every failure reads as no block.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace metadata {

struct HeifBlocks {
    std::string exif_tiff;  // the EXIF block from its TIFF header on; empty when there is none
    std::string xmp;        // the XMP packet as stored; empty when there is none
};

// The blocks of `path` when it is a HEIF file; none for any other file, or one that cannot be
// opened or parsed.
std::optional<HeifBlocks> read_heif_blocks(const std::filesystem::path& path);

}  // namespace metadata
