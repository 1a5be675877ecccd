// The one way the program moves a file to a new name in its library folders: a staged copy
// into its dated folder, a held file into the review area, a duplicate into the archive.
// Nothing is overwritten and nothing is lost: an existing destination is refused (also one
// that turns up while the file is being placed), a move within one file system is a rename,
// and a move across file systems is a copy proven byte for byte before the destination name
// comes into being and before the source is removed.
#pragma once

#include <filesystem>

#include "library/transfer.h"

namespace library {

// The temporary name of a cross-file-system placement: "<destination name>.qz_xvol.tmp"
// beside the destination ("placed.qz_xvol.tmp" when the destination has no name).
std::filesystem::path cross_volume_temp(const std::filesystem::path& destination);

// Moves `source` to `destination`, whose folder must exist. Refusals: "refusing to replace
// <destination>" (AlreadyExists), a name that is not valid UTF-8 (InvalidData), "the copy of
// <source> that landed on <destination> is not the bytes we wrote — nothing was placed and
// nothing was removed" (InvalidData), or the file system's error. After a failure the
// destination does not exist (unless it existed before) and the source is untouched. When
// only the removal of the source fails, the placement succeeds and a line on stderr says so.
IoResult<void> place_file(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace library
