// What every job that shows photos to a picture model shares: which file of a photo the model
// reads, and where an interrupted run of such a job carries on.
//
// Both only read the catalog and the disk; any thread, no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "catalog/sqlite.h"

namespace autotag {

// The file to decode for a photo: its working copy (tier "screen"), else its thumbnail (tier
// "thumb"), when that copy is a plain file (its recorded path taken under the library folder)
// whose header says its shorter side is at least `min_side` pixels; otherwise `photo_file`. A
// smaller copy is much quicker to decode and the model sees the same picture. Never fails: a
// lookup that cannot run gives `photo_file`.
std::filesystem::path pick_tagging_source(catalog::Connection& conn, const std::filesystem::path& library_root,
                                          int64_t photo_id, const std::filesystem::path& photo_file,
                                          uint32_t min_side);

// The checkpoint stored in the job's row, or none when the row is missing, its checkpoint is
// not a whole number or the row cannot be read.
std::optional<int64_t> resume_checkpoint(catalog::Connection& conn, int64_t job_id);

}  // namespace autotag
