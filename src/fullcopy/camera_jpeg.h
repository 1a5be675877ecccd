// A RAW's camera JPEG kept as that RAW's full-quality copy: it lies beside where a rendered
// copy would, under "<content hash>.camera.jpg", and replaces any rendered copy the RAW had.
// A camera JPEG the RAW already keeps is never overwritten by a newer one.
#pragma once

#include <cstdint>
#include <filesystem>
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

// Removes the rendered copies the camera JPEG at `camera_jpeg` stands in for; true when one
// was superseded. Failed deletions are ignored.
bool drop_superseded_full_copies(catalog::Connection& conn, const std::filesystem::path& library_root,
                                 const settings::Settings& s, const FullCopyOwner& owner,
                                 const std::filesystem::path& camera_jpeg);

// Moves the camera JPEG at `jpeg` to its place and records it as the photo's full-quality
// copy. Fails with a sentence and changes nothing when the photo already keeps a camera JPEG
// of its own or the file cannot be placed.
Result<PlacedCameraJpeg> place_camera_jpeg(catalog::Connection& conn, const std::filesystem::path& library_root,
                                           const settings::Settings& s, const FullCopyOwner& owner,
                                           const std::filesystem::path& jpeg);

// The same for a staged copy, which must be on disk as a file ("<path> is not on disk").
Result<PlacedCameraJpeg> place_staged_camera_jpeg(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                  const settings::Settings& s, const FullCopyOwner& owner,
                                                  const std::filesystem::path& jpeg);

}  // namespace fullcopy
