// The two places a photo's orientation note is written: the EXIF block of the library file
// itself, and the XMP side file. Each writes a complete temporary file beside the target,
// forces it to disk and renames it into place, so the target holds the old note or the new
// one, never a mix. The temporary is recorded (own_file::RecordedTemporary) before it is
// created exclusively under a name only that write uses: a file the user keeps beside the
// target is never touched, and a temporary a kill left is removed at the next launch. Call
// them outside any transaction. The error texts are those the turn wraps in its own sentence.
#pragma once

#include <cstdint>
#include <filesystem>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace rotation {

// Sets EXIF Orientation (tag 0x0112 of the primary image) to `orientation` in the file. Only
// the EXIF block changes; the pixels are never decoded.
Status write_file_note(catalog::Connection& conn, const std::filesystem::path& file, uint16_t orientation);

// Sets `tiff:Orientation` in the side file, making the file when it does not exist yet (and
// then registering it as an "xside" companion of the photo). A side file with a row that
// records its content is first proven to hold it (`sidecar_record::prove_before_rewrite`):
// one changed since Orrerium last placed or wrote it is refused with that sentence and kept.
Status write_side_file_note(catalog::Connection& conn, int64_t photo_id, const std::filesystem::path& side_file,
                            uint16_t orientation);

}  // namespace rotation
