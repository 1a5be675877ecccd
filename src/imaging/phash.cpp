// The file entry points of the perceptual hash: how (and whether) a file becomes pixels.
#include "imaging/phash.h"

#include <algorithm>
#include <bit>

#include "core/filekinds.h"
#include "core/text.h"
#include "imaging/decode.h"
#include "imaging/glance.h"
#include "library/folders.h"
#include "imaging/pictures.h"

namespace phash {

// The side check comes first so that a picture too small to qualify is never hashed; the overload
// called here repeats it for callers that bring their own reading.
std::optional<Fingerprint> lookalike_fingerprint(const umbra::Picture& picture) {
    if (std::min(picture.width, picture.height) < kMinLookalikeSide) return std::nullopt;
    return lookalike_fingerprint(umbra::read_phash_of_image(picture), picture.width, picture.height);
}

// Empty means the picture gets no fingerprint at all: its shorter side is under the minimum, or
// its grid varies too little. A value exactly at either limit passes.
std::optional<Fingerprint> lookalike_fingerprint(const umbra::PhashReading& reading, uint32_t width, uint32_t height) {
    if (std::min(width, height) < kMinLookalikeSide || reading.grid_spread < kMinGridSpread) return std::nullopt;
    return Fingerprint{reading.hash, reading.orientations};
}

std::optional<uint64_t> lookalike_phash(const umbra::Picture& picture) {
    if (auto f = lookalike_fingerprint(picture)) return f->hash;
    return std::nullopt;
}

std::optional<Fingerprint> fingerprint_of_file(const std::filesystem::path& path, std::string_view extension) {
    return fingerprint_of_file(path, extension, nullptr, std::nullopt);
}

// `glance` may be null. It is written only once a picture has been decoded, so a video or a failed
// decode leaves the caller's value as it was.
std::optional<Fingerprint> fingerprint_of_file(const std::filesystem::path& path, std::string_view extension,
                                               umbra::Looks* glance, std::optional<uint32_t> orientation) {
    const std::string ext = core::ascii_lower(extension);
    if (core::is_video_extension(ext)) return std::nullopt;
    const auto look = [&](const umbra::Picture& picture) {
        // Filled before the fingerprint's own limits are tested, so a picture too small or too
        // flat for a fingerprint still yields its looks.
        if (glance) *glance = glance::of_picture(picture, orientation, std::nullopt, std::nullopt);
        return lookalike_fingerprint(picture);
    };
    // A raw file is judged by its embedded preview alone; without a usable one the result is
    // empty, with no fall back to the decoder below.
    if (decode::is_raw_extension(false, ext)) {
        const auto preview = imaging::best_embedded_preview(path);
        if (!preview) return std::nullopt;
        auto picture = imaging::decode_image_bytes(*preview);
        if (!picture) return std::nullopt;
        return look(*picture);
    }
    auto picture = decode::decode_image(path);
    if (!picture) return std::nullopt;
    return look(*picture);
}

std::optional<uint64_t> phash_of_file(const std::filesystem::path& path, std::string_view extension) {
    if (auto f = fingerprint_of_file(path, extension)) return f->hash;
    return std::nullopt;
}

std::optional<uint64_t> phash_of_path(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto ext = core::file_extension(name);
    if (!ext || name == "..") return phash_of_file(path, "");
    return phash_of_file(path, *ext);
}

std::vector<std::byte> orientations_blob(const umbra::OrientationHashes& hashes) {
    std::vector<std::byte> out;
    out.reserve(hashes.size() * 8);
    // Lowest byte first, whatever the machine's byte order: 0x0102 is stored as 02 01 and six zero
    // bytes. `orientations_of_blob` reads the same order.
    for (const uint64_t h : hashes)
        for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::byte>(h >> (8 * b)));
    return out;
}

std::optional<umbra::OrientationHashes> orientations_of_blob(std::span<const std::byte> bytes, uint64_t hash) {
    umbra::OrientationHashes out{};
    if (bytes.size() != out.size() * 8) return std::nullopt;
    for (std::size_t i = 0; i < out.size(); ++i)
        for (int b = 0; b < 8; ++b) out[i] |= static_cast<uint64_t>(bytes[i * 8 + b]) << (8 * b);
    // The smallest orientation hash has to equal `hash`. With a smallest of 5 and a `hash` of 9,
    // the blob is refused as not belonging to it.
    if (*std::min_element(out.begin(), out.end()) != hash) return std::nullopt;
    return out;
}

// Smallest number of differing bits, 0 to 64. Each side's orientations meet only the other side's
// main hash, never each other, and a side without them still compares. With a = 1111 and b = 0000
// in binary the start is 4; an orientation 0001 of a lowers it to 1.
unsigned fingerprint_distance(uint64_t a, const std::optional<umbra::OrientationHashes>& a_orientations, uint64_t b,
                              const std::optional<umbra::OrientationHashes>& b_orientations) {
    auto bits = [](uint64_t x, uint64_t y) { return static_cast<unsigned>(std::popcount(x ^ y)); };
    unsigned best = bits(a, b);
    if (a_orientations)
        for (const uint64_t h : *a_orientations) best = std::min(best, bits(h, b));
    if (b_orientations)
        for (const uint64_t h : *b_orientations) best = std::min(best, bits(a, h));
    return best;
}

}  // namespace phash
