// The two steps around a held file taking a library photo's place: proving the photo is
// still the one the held file was matched with, and tidying the replaced photo's
// full-quality copy once the held file stands in its place.
//
// Synchronous, on the caller's connection; each statement stands on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "settings/settings.h"

namespace review {

// The photo's content hash, or the catalog's error (a photo no longer in the catalog is one).
Result<std::string> check_photo_unchanged(catalog::Connection& conn, int64_t photo_id);

// When `now_in_library` differs from `replaced`, sends the replaced photo's full-quality copy
// to the Trash (a plain file only) and forgets it and its working-copy decision; then, in
// every case, decides the full copy of the photo now in the library again. Failures ignored.
void remove_replaced_full_copy(catalog::Connection& conn, const std::filesystem::path& library_root,
                               const settings::Settings& s, int64_t now_in_library, int64_t replaced);

}  // namespace review
