// Opening a photo file with exiv2, always as a file of its own: never a name exiv2 would
// read as an address to fetch.
#pragma once

#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <filesystem>
#include <span>

namespace metadata {

Exiv2::Image::AutoPtr open_image(const std::filesystem::path& path);
// The picture in `bytes`, opened in memory (a copy the writer changes; read it back from the
// image's io): for writers that must never open a name again.
Exiv2::Image::AutoPtr open_image_bytes(std::span<const uint8_t> bytes);

}  // namespace metadata
