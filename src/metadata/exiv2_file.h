// Opening a photo file with exiv2, always as a file of its own: never a name exiv2 would
// read as an address to fetch.
#pragma once

#include <exiv2/exiv2.hpp>

#include <filesystem>

namespace metadata {

Exiv2::Image::AutoPtr open_image(const std::filesystem::path& path);

}  // namespace metadata
