// The proofs a removal takes of the files that are not a photo's own: an archived duplicate
// and a held review file are proven against what their rows record (place, length, content
// hash) before they go, like a photo's file is against its photos row.
#pragma once

#include <cstdint>
#include <filesystem>

#include "catalog/sqlite.h"
#include "library/file_guard.h"
#include "settings/settings.h"

namespace recycle {

// The folders a removal's files are proven under: the library with the folders the settings
// set (their defaults when none are given, the duplicates archive inside the library among
// them). An archived duplicate's place is stored whole, so the library itself is one of the
// roots a whole path may lie under.
file_guard::Roots removal_roots(const std::filesystem::path& root, const settings::Settings* s);

// The archived copy of the `duplicates` row, proven by its archive path, size and hash.
file_guard::Guarded<file_guard::Proven> prove_archived_duplicate(catalog::Connection& conn,
                                                                 const file_guard::Roots& roots, int64_t duplicate_id,
                                                                 file_guard::Act act);

// The held file of the `review_queue` row, proven by its held path, size and hash.
file_guard::Guarded<file_guard::Proven> prove_held_file(catalog::Connection& conn, const file_guard::Roots& roots,
                                                        int64_t review_id, file_guard::Act act);

}  // namespace recycle
