// The closer look (umbra::Glance) of what the program already has of a picture: the reduction
// a new file's thumbnail is made from, and a library photo's own thumbnail. Nothing here
// decodes a photo's file: the new side comes from the decode its reader made anyway, the
// library side from the thumbnail of a few hundred pixels a side.
//
// `same_photograph` is the one answer every copy decision asks before it says that a file is
// the same photograph as one the library holds (to decline it, to let it replace the held
// copy, or to show the two as alike): the 64-bit hash finds candidates, the views decide.
//
// Nothing fails: no view is none. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "library/file_guard.h"
#include "umbra/glance.h"
#include "umbra/picture.h"

namespace glance {

// The view of a decoded picture as it lies (full size, or the reduced decode a thumbnail is
// made from) the way its thumbnail shows it: reduced as the thumbnail is, turned upright by
// the EXIF orientation and brought to sRGB from its profile or colour note. The picture is
// left as it is (only its few hundred thousand reduced pixels are worked on).
umbra::Looks of_picture(const umbra::Picture& lying, std::optional<uint32_t> orientation,
                         std::optional<std::span<const uint8_t>> profile, std::optional<std::string_view> colour_space);

// The view of a library photo's thumbnail, read only when it is proven to be the thumbnail its
// row records (the file its writer made); none without one.
std::optional<umbra::Looks> of_photo_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots,
                                                int64_t photo_id);

// The views' verdict; Different when either view is missing.
umbra::GlanceComparison compare(const std::optional<umbra::Looks>& a, const std::optional<umbra::Looks>& b);

// Whether two views show one photograph as it is shown, with nothing but a re-encode, a
// resize or the loss of its colour note between them.
bool same_photograph(const std::optional<umbra::Looks>& a, const std::optional<umbra::Looks>& b);

}  // namespace glance
