// What the plan scan learned from a picture's pixels, kept by content hash for the Go that
// usually follows in the same session: the look-alike fingerprint, the size and the meme
// detector's verdict are all fixed by the file's bytes (and, for the verdict, by the name and
// the camera note the detector was shown), so Go need not decode the whole picture a second
// time for them. A picture Go has bytes of that the scan did not see, or saw under another
// name, is decoded as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/phash.h"
#include "library/first_look.h"

namespace importer {

struct SeenPicture {
    std::optional<phash::Fingerprint> fingerprint;
    uint32_t width = 0, height = 0;
    // Whether the bytes are a JPEG's: only then does Go make the thumbnail from a reduced
    // decode instead of decoding the whole picture itself.
    bool jpeg = false;
    // The detector's verdict on the picture shown under `name` with `has_camera_exif`.
    std::string name;
    bool has_camera_exif = false;
    first_look::MemeVerdict meme;
};

// At most this many pictures are kept, the oldest going first: a scan of more leaves the
// first ones for Go to decode again.
inline constexpr std::size_t kSeenPicturesKept = 32768;

// Keeps what was seen of the picture whose content hash is `hash` (a hash already kept is
// replaced). Thread-safe.
void remember_seen_picture(std::string_view hash, SeenPicture seen);

// What was seen of the picture with this content hash when the detector was shown it under
// the same name and camera note; none otherwise.
std::optional<SeenPicture> seen_picture(std::string_view hash, std::string_view name, bool has_camera_exif);

// Forgets every picture kept.
void forget_seen_pictures();

}  // namespace importer
