// The perceptual hash of a file on disk (the hash itself is umbra::phash_of_image): a RAW
// file through its best embedded preview, never its sensor data; a video never; anything
// else through the decoding entry. Nothing fails: a file that gives no pixels gives no hash.
// Safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "umbra/glance_fwd.h"
#include "umbra/phash.h"

namespace phash {

// The shortest side a picture needs for its fingerprint to stand for it: the hash is made
// on a 32 × 32 grid, and a smaller picture (an icon, a tracking pixel) is only blown up to
// fill it.
inline constexpr uint32_t kMinLookalikeSide = 32;
// How far apart the lightest and darkest cells of the hash's grey grid must lie (0 to 255)
// for the hash to say something about the picture. Below it (a blank frame, one colour)
// the bits are rounding noise, which many unrelated pictures share.
inline constexpr double kMinGridSpread = 8;

// A picture's look-alike fingerprint: the hash the catalog keeps as `photos.phash` and the
// eight orientation hashes it is the smallest of, which a new picture is looked up by and
// which `photos.phash_orientations` keeps beside the hash.
struct Fingerprint {
    uint64_t hash = 0;
    umbra::OrientationHashes orientations{};
};

// The look-alike fingerprint of a decoded picture, or none when the picture is too small or
// too plain for one: such a picture takes no part in look-alike matching or groups, and so
// is never compared with, or chosen over, real photographs.
std::optional<Fingerprint> lookalike_fingerprint(const umbra::Picture& picture);
// Its hash alone.
std::optional<uint64_t> lookalike_phash(const umbra::Picture& picture);
// The same fingerprint from a reading already made of a picture of `width` × `height`
// (umbra::PhashOfRows fed its grey rows): none where lookalike_fingerprint gives none.
std::optional<Fingerprint> lookalike_fingerprint(const umbra::PhashReading& reading, uint32_t width, uint32_t height);

// The fingerprint of a file read by its (lower-cased) extension: none for a video, a RAW file
// hashed through the best embedded preview that decodes, anything else through the
// decoding entry; none whenever no picture comes out, or the picture gives no look-alike
// fingerprint (above).
std::optional<Fingerprint> fingerprint_of_file(const std::filesystem::path& path, std::string_view extension);
// The same, keeping in `glance` the closer look (glance::of_picture) of the very picture the
// fingerprint was made of, turned upright by `orientation`; it stays empty when none decoded.
std::optional<Fingerprint> fingerprint_of_file(const std::filesystem::path& path, std::string_view extension,
                                               umbra::Looks* glance, std::optional<uint32_t> orientation);
// Its hash alone.
std::optional<uint64_t> phash_of_file(const std::filesystem::path& path, std::string_view extension);
// The same with the extension taken from the path's file name.
std::optional<uint64_t> phash_of_path(const std::filesystem::path& path);

// The eight orientation hashes as `photos.phash_orientations` keeps them: 64 bytes, each hash
// in turn, least significant byte first.
std::vector<std::byte> orientations_blob(const umbra::OrientationHashes& hashes);
// Read back beside the photo's `hash`; none unless the bytes are exactly such a record whose
// smallest hash is `hash` (a record left from a picture hashed before is no record of this one).
std::optional<umbra::OrientationHashes> orientations_of_blob(std::span<const std::byte> bytes, uint64_t hash);

// How far apart two pictures' fingerprints are, whichever orientation wins: each is its hash
// and, when known, its eight orientation hashes. The fewest bits in which one's hash differs
// from the other's hash or from any of the other's eight. With the eight of neither, the
// distance of the two hashes.
unsigned fingerprint_distance(uint64_t a, const std::optional<umbra::OrientationHashes>& a_orientations, uint64_t b,
                              const std::optional<umbra::OrientationHashes>& b_orientations);

}  // namespace phash
