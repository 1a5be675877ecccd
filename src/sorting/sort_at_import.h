// What sorting learns of a photo when it is imported: the sort choice the user once made for
// the same bytes, and the photo's pixel size and meme score from preparation. Both are
// analysers of the first look at a new photo; neither can fail the import: each statement
// is tried once on the importer's connection and a failure is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/first_look.h"
#include "settings/settings.h"

namespace sort_at_import {

// The newest sort choice recorded for these bytes when it is "photo", "meme", "screenshot" or
// "unsure"; none otherwise; the catalog's error as text.
Result<std::optional<std::string>> remembered_sort_choice(catalog::Connection& conn, std::string_view hash);

// Files a photo that scored as a routable meme at once, when the user lets imports do so
// (`meme_auto_route`) and its score reaches the move threshold less the unsure band: the code
// of the category it went to, or none when it stayed where the import put it. A routing
// failure is one line on the standard error stream; it never fails the import.
std::optional<std::string> route_at_import(catalog::Connection& conn, const std::filesystem::path& library_root,
                                           const settings::Settings& s, int64_t photo_id,
                                           const std::optional<first_look::MemeVerdict>& meme);

// Adds the remembered choice, then the size and meme score, to the first look at a new photo.
void register_analysers();

}  // namespace sort_at_import
