// Re-pointing the paths a vault's catalog stores after the vault's folder got a new place
// without its files changing (its drive came back at another mount point, or the vault was
// copied to another drive). The catalog's schema is not consulted: every text column of
// every ordinary table is rewritten where its value begins with the old folder, except the
// undo records, which keep the paths they were made with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace vaults {

// Rewrites, in the catalog under `new_folder`, every stored text that begins with
// `old_folder` followed by "/" so that it begins with `new_folder` and "/" instead. The
// prefix is compared byte for byte (on Linux two spellings are two folders); the rest of
// each value is kept as it is. Answers the number of rows changed in all tables together;
// 0 without doing anything when there is no catalog file. Each column's UPDATE commits by
// itself: a failure leaves the columns before it re-pointed, and running it again finishes
// the job, since re-pointed values no longer begin with the old folder.
//
// With `drive` (a drive that came back at another mount point, the vault moving with it), the
// Trash folders the DNG unpacking recorded for the DNGs it sent away follow too, in the same
// transaction, when they are that drive's own (".Trash-<uid>" or ".Trash/<uid>" right at its
// old mount point): they lie outside the vault's folder, and a DNG there would no longer be
// found by its undo. A Trash folder of another drive (the home one, one mounted inside it)
// is kept as it is.
struct DriveMove {
    std::string from;  // the old mount point
    std::string to;    // the new one
};
Result<int64_t> repoint_catalog_paths(const std::filesystem::path& new_folder, const std::filesystem::path& old_folder,
                                      const std::optional<DriveMove>& drive = std::nullopt);

// Sets aside every undo made so far in the catalog under `folder` (`library/set_aside_undo.h`:
// the undo journal's entries still offered, the DNG unpackings): one made before the vault's
// paths changed would act on the old ones. Nothing happens without a
// catalog file; a failure is ignored (the entries then stay offered, and undoing one finds
// its files missing and says so).
void supersede_moved_undo(const std::filesystem::path& folder);

}  // namespace vaults
