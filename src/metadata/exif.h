// A file's own EXIF block, read with exiv2 into the fields of `FileMeta`, the JSON of its
// other tags and the viewer rows. Nothing of exiv2 (types or exceptions) leaves this module.
#pragma once

#include <filesystem>

#include "metadata/file_meta.h"

namespace metadata {

// A record holding only what the EXIF block gives: capture time (DateTimeOriginal, else
// DateTime), place, camera, lens, exposure, orientation, sizes, zone offset, sub-seconds,
// the caption of ImageDescription (not the camera's own name that firmware writes there),
// `meta_json` and the EXIF rows (sorted, with the truncation note when the file carries more than 400 fields).
// A file that cannot be opened, is not a format the reader knows or holds no readable EXIF
// gives a record with none of them. With `xmp_packet`, the XMP packet written inside the file
// is handed back from the same read (empty when it has none).
FileMeta read_exif(const std::filesystem::path& read_path, std::string* xmp_packet = nullptr);

// Whether the file's EXIF block names a camera make (0x010F) or model (0x0110) in its primary
// image directory, or holds the time the picture was taken (0x9003). False for any failure.
bool has_camera_exif(const std::filesystem::path& read_path);

// Readies the EXIF library for use from several threads at once; idempotent.
void exif_library_ready();

}  // namespace metadata
