// A RAW's camera JPEG kept as that RAW's full-quality copy: it lies beside where a rendered
// copy would, under "<content hash>.camera.jpg", and replaces any rendered copy the RAW had.
// A camera JPEG the RAW already keeps is never overwritten by a newer one, nor is any other
// file standing at that name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "settings/settings.h"

namespace fullcopy {

// The photo whose full-quality copy the camera JPEG becomes.
struct FullCopyOwner {
    int64_t photo_id = 0;
    std::string hash;
    bool in_raw_vault = false;
};

struct PlacedCameraJpeg {
    std::filesystem::path path;
    std::optional<uint64_t> bytes;
    bool superseded = false;
};

// "<full-copy folder>/<k2>/<hash>.camera.jpg"; none when no library gives a full-copy folder.
std::optional<std::filesystem::path> camera_jpeg_path(const settings::Settings& s, std::string_view hash,
                                                      bool in_raw_vault);

// Whether a full-quality copy's path names a camera JPEG (".camera.jpg" in any case).
bool is_camera_jpeg_row(std::string_view rel_path);

// Removes the rendered copy the photo's full row records, which the camera JPEG at
// `camera_jpeg` stands in for, while it is that copy (proven by its place and length); true
// when the row was a rendered copy's. A file no row names is left; failed deletions are ignored.
bool drop_superseded_full_copies(catalog::Connection& conn, const std::filesystem::path& library_root,
                                 const settings::Settings& s, const FullCopyOwner& owner,
                                 const std::filesystem::path& camera_jpeg);

// Whether the camera JPEG's name for the photo is free; the refusal `place_camera_jpeg` would
// give when it is not.
Status camera_jpeg_place_free(catalog::Connection& conn, const settings::Settings& s, const FullCopyOwner& owner);

// Rows a caller writes with the copy's own, in the same transaction (an adopted JPEG's photo
// row going away).
using CameraJpegRows = std::function<Status(catalog::Connection&)>;

// Moves the camera JPEG at `jpeg` to its place and records it as the photo's full-quality
// copy. A file already at the camera JPEG's name is never replaced: the RAW's own camera JPEG,
// or anything else there, is a refusal with a sentence, and nothing changes. Outside a
// transaction of the caller's, the placement is recorded (a move intent with its token) before
// the file moves, and the copy's row, `rows` and the end of that record are one transaction:
// after a kill the next launch sends a placed file back where it came from and removes an
// unfinished copy, and nothing else. When the rows cannot be written the file goes back.
Result<PlacedCameraJpeg> place_camera_jpeg(catalog::Connection& conn, const std::filesystem::path& library_root,
                                           const settings::Settings& s, const FullCopyOwner& owner,
                                           const std::filesystem::path& jpeg, const CameraJpegRows& rows = {});

// The same for a staged copy, which must be on disk as a file ("<path> is not on disk").
Result<PlacedCameraJpeg> place_staged_camera_jpeg(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                  const settings::Settings& s, const FullCopyOwner& owner,
                                                  const std::filesystem::path& jpeg, const CameraJpegRows& rows = {});

// The point a crash test stops a placement at: the file at the camera JPEG's name, its row not
// yet written. Process-wide; none is set in the program.
void observe_camera_jpeg_placed(std::function<void(const std::filesystem::path& placed)> observer);

}  // namespace fullcopy
