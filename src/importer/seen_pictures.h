// What the plan scan learned from a picture's pixels, kept by content hash for the Go that
// usually follows in the same session: the look-alike fingerprint, the size and the meme
// detector's verdict are all fixed by the file's bytes (and, for the verdict, by the name and
// the camera note the detector was shown), so Go need not decode the whole picture a second
// time for them. The thumbnail the scan made from its whole decode is kept too, within a
// bound of bytes, so that Go writes the very thumbnail it would have made. A picture Go has
// bytes of that the scan did not see, or saw under another name, is decoded as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>

#include "imaging/meme_detector.h"
#include "imaging/phash.h"
#include "library/first_look.h"
#include "metadata/file_meta.h"
#include "umbra/glance_fwd.h"
#include "umbra/picture.h"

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
    // The thumbnail's JPEG made from the whole decode with this EXIF orientation (the profile
    // and colour note are the bytes' own); none when it was not made or was let go.
    std::shared_ptr<const std::vector<uint8_t>> thumbnail;
    std::optional<uint32_t> thumbnail_orientation;
    // The words the scan read from its own decode while they were to be read at import (the
    // outer none: not read; the inner: read, and no text found or the recogniser failed), with
    // the detector's verdict weighing them, for Go to take instead of decoding the picture and
    // reading it again. They are a few hundred bytes where the thumbnail is tens of kilobytes,
    // so they are bounded apart and outlive it: a large import whose first thumbnails were let
    // go still has Go read no picture's words twice.
    std::optional<std::optional<first_look::RecognizedText>> words;
    std::optional<first_look::MemeVerdict> meme_with_words;
};

// At most this many pictures are kept, the oldest going first: a scan of more leaves the
// first ones for Go to decode again.
inline constexpr std::size_t kSeenPicturesKept = 32768;
// The thumbnails kept take at most this many bytes: beyond it the oldest go (what else was
// seen of their pictures stays), and Go makes those itself.
inline constexpr std::size_t kSeenThumbnailBytes = std::size_t{64} << 20;
// The words kept, with their verdicts, take at most this many bytes: beyond it the oldest go,
// and Go reads those pictures itself.
inline constexpr std::size_t kSeenWordsBytes = std::size_t{16} << 20;

// Keeps what was seen of the picture whose content hash is `hash` (a hash already kept is
// replaced). Thread-safe.
void remember_seen_picture(std::string_view hash, SeenPicture seen);

// What was seen of the picture with this content hash when the detector was shown it under
// the same name and camera note; none otherwise.
std::optional<SeenPicture> seen_picture(std::string_view hash, std::string_view name, bool has_camera_exif);

// Forgets every picture kept.
void forget_seen_pictures();

// The EXIF orientation a picture's thumbnail is turned by: its metadata's, when that is a
// valid value (1 to 8).
std::optional<uint32_t> thumbnail_orientation(const metadata::FileMeta& meta);

// The thumbnail of a whole decode of `file` (whose metadata is `meta`) as Go makes it, as the
// JPEG's bytes: fitted, turned upright by the orientation above and brought to sRGB from the
// file's own profile or colour note. None when it could not be made.
std::optional<std::vector<uint8_t>> whole_decode_thumbnail(umbra::Picture picture, const std::filesystem::path& file,
                                                           const metadata::FileMeta& meta);
// The same from the bytes the picture was decoded from, so that the profile and colour note
// are those of the very bytes decoded, whatever has become of the file since.
// With `glance`, the closer look of the thumbnail's pixels is kept there as well.
std::optional<std::vector<uint8_t>> whole_decode_thumbnail(umbra::Picture picture, std::span<const uint8_t> bytes,
                                                           const metadata::FileMeta& meta,
                                                           umbra::Looks* glance = nullptr);

}  // namespace importer
