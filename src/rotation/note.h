// The two places a photo's orientation note is written: the EXIF block of the library file
// itself, and the XMP side file. Each writes a complete temporary file beside the target,
// forces it to disk and renames it into place, so the target holds the old note or the new
// one, never a mix. The error texts are those the turn wraps in its own sentence.
#pragma once

#include <cstdint>
#include <filesystem>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace rotation {

// Sets EXIF Orientation (tag 0x0112 of the primary image) to `orientation` in the file. Only
// the EXIF block changes; the pixels are never decoded.
Status write_file_note(const std::filesystem::path& file, uint16_t orientation);

// Sets `tiff:Orientation` in the side file, making the file when it does not exist yet (and
// then registering it as an "xside" companion of the photo). A side file with a row that
// records its content is first proven to hold it (`sidecar_record::prove_before_rewrite`):
// one changed since Orrerium last placed or wrote it is refused with that sentence and kept.
Status write_side_file_note(catalog::Connection& conn, int64_t photo_id, const std::filesystem::path& side_file,
                            uint16_t orientation);

// "<stem>.qz_rotate_tmp.<extension in lower case>" beside the file ("rotate" for a stem that
// is missing or not UTF-8 text).
std::filesystem::path file_temp_path(const std::filesystem::path& file);

}  // namespace rotation
