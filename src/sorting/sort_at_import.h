// What sorting learns of a photo when it is imported: the sort choice the user once made for
// the same bytes, and the photo's pixel size and meme score from preparation. Both are
// analysers of the first look at a new photo; neither can fail the import: each statement
// is tried once on the importer's connection and a failure is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace sort_at_import {

// The newest sort choice recorded for these bytes when it is "photo", "meme", "screenshot" or
// "unsure"; none otherwise; the catalog's error as text.
Result<std::optional<std::string>> remembered_sort_choice(catalog::Connection& conn, std::string_view hash);

// Adds the remembered choice, then the size and meme score, to the first look at a new photo.
void register_analysers();

}  // namespace sort_at_import
